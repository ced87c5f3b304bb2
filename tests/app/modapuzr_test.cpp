// The application over recording stand-ins of every object of a run: the order of the
// construction and wiring, of a step with its sub-steps and of the end, the Ctrl-C menu and
// SIGTERM.
#include "app/modapuzr.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/program.h"
#include "framework/signals.h"
#include "tests/support/diag_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using trace = std::vector<std::string>;

// What the stand-ins are asked to do in one run.
struct script {
  int surface_flow = 0;       // flow control of surface routing
  int routing_flow = 0;       // flow control of routing
  int groundwater_flow = 1;   // flow control of groundwater
  int substeps = 2;           // k, from [soil_surface_groundwater_substeps]
  int steps = 1;              // records of the meteorological data
  int raise_in_step = 0;      // step (1-based) whose soil sub-step raises SIGINT; 0: none
  char coupling = 0;          // coupling interval letter; 0: not coupled
  std::string semaphore;      // incoming synchronisation file
  std::string out_semaphore;  // outgoing synchronisation file
  int fail_code = 0;          // error output of the constructor of fail_kind
  std::string fail_kind;
  bool last_date_known = false;  // the interpolators tell the date of their last record
  int superposition_flow = 0;
  diagstream* soil_notes = nullptr;  // receives an entry for every soil sub-step
  int kill_in_step = 0;              // step (1-based) whose first soil sub-step ends the process
  int evapo_flow = 1;                // flow control of evapotranspiration; 0: off
  int sigterm_in_step = 0;           // step whose soil sub-step raises SIGTERM, after any SIGINT
  bool sigterm_in_setup = false;     // SIGTERM while the defaults are made
  bool sigterm_in_finish = false;    // SIGTERM while the soil writes the end of the run
  bool ctrl_c_behind = false;        // with it a Ctrl-C, the SIGTERM still pending
  bool consume_semaphore = false;    // the external grids' reader deletes the incoming file
  int soil_flow = 1, interception_flow = 1, snow_flow = 1;
  std::map<std::string, int> read_grids;  // a kind's read flag of its states; 0 where not named
  int* sunshine_read_flag = nullptr;      // receives the flag the daily sunshine is read with
  int* phenology_read_flag = nullptr;     // receives the flag the defaults check the phenology by
  int* landuse_day_read_flag = nullptr;   // and the one the land-use values of the day are
};

// Handles handed between the stand-ins; only their identity matters.
discharge_arrays* const soil_qg = reinterpret_cast<discharge_arrays*>(0x10);
discharge_arrays* const soil_qbb = reinterpret_cast<discharge_arrays*>(0x20);
recession_array* const soil_glacier = reinterpret_cast<recession_array*>(0x40);
discharge_arrays* const surface_qg = reinterpret_cast<discharge_arrays*>(0x30);

// One stand-in for every kind: each call is recorded as "<name>.<operation>".
class recorder : public defaults_port,
                 public tracer_port,
                 public meteo_port,
                 public precicorr_port,
                 public superposition_port,
                 public radiation_port,
                 public evapotranspiration_port,
                 public snow_port,
                 public interception_port,
                 public siltingup_port,
                 public soil_port,
                 public irrigation_port,
                 public groundwater_port,
                 public surfacerouting_port,
                 public routing_port {
 public:
  recorder(std::string name, trace& log, const script& s, int flow = 1)
      : name(std::move(name)), log(log), s(s), flow(flow) {}

  void Note(const std::string& what) { log.push_back(name + "." + what); }
  void NoteDate(const std::string& what, long h) { Note(what + " " + std::to_string(h)); }

  // object_port
  void SetInitialized(int v) override { Note("SetInitialized " + std::to_string(v)); }
  void SetEndDate(long, long, long, long h) override { NoteDate("SetEndDate", h); }
  void FreeMemory() override { Note("FreeMemory"); }
  // submodel_port
  int GetFlowControl() override { return flow; }
  void InitTracers(int& e, int, const tracer_info_entry*, statfile_entry*, int) override {
    e = 0;
    Note("InitTracers");
  }
  void FreeTracers() override { Note("FreeTracers"); }
  void TimeStep(long h, long, long, long) override {
    NoteDate("TimeStep", h);
    if (name != "soil") return;
    ++soil_substeps;
    if (s.kill_in_step > 0 && soil_substeps == s.substeps * (s.kill_in_step - 1) + 1) std::_Exit(9);
    if (s.soil_notes) *s.soil_notes << "INFO: soil sub-step " << soil_substeps << "[end-entry]";
    if (soil_substeps == s.substeps * s.raise_in_step) std::raise(SIGINT);
    if (soil_substeps == s.substeps * s.sigterm_in_step) std::raise(SIGTERM);
  }
  void FlushBuffers() override {
    Note("FlushBuffers");
    if (stopped_run_rows::Active()) Note("FlushBuffers ends the intervals under way");
  }
  std::atomic<int>* FpeFlag() override { return &fpe; }
  // defaults_port
  void InitStep(bool& done) override {
    Note("InitStep");
    done = ++init_steps == 2;
  }
  defaultini_settings GetSettings() override {
    Note("GetSettings");
    defaultini_settings set;
    set.meteo_count = 2;
    set.meteo_names = {"", "temperature", "precipitation"};
    set.start_day = 1;
    set.start_month = 1;
    set.end_day = 31;
    set.end_month = 12;
    set.end_year = 2000;
    return set;
  }
  void CreateMPIRegions() override { Note("CreateMPIRegions"); }
  float GetMaxElevation() override { return 2500; }
  int ReadSubsteps() override {
    Note("ReadSubsteps");
    return s.substeps;
  }
  // The dates of the copies as "copy day 31.1.2000" after the call.
  void ResolveCouplingNames(statfile_entry*, int,
                            const coupling_intervals::copy_dates& copies) override {
    Note("ResolveCouplingNames");
    for (const auto& [kind, dates] :
         {std::pair{"day", &copies.day}, {"month", &copies.month}, {"year", &copies.year}})
      for (const calendar::date& d : *dates)
        Note(std::string("copy ") + kind + " " + CopyName(kind, d.day, d.month, d.year));
  }
  // The date of a copy as its name shows it: "31.1.2000", "1.2000", "2000".
  static std::string CopyName(const std::string& kind, long d, long m, long y) {
    const std::string month_year = std::to_string(m) + "." + std::to_string(y);
    return kind == "day"     ? std::to_string(d) + "." + month_year
           : kind == "month" ? month_year
                             : std::to_string(y);
  }
  bool IsCoupled() override { return s.coupling != 0; }
  char GetCouplingMode() override { return s.coupling; }
  std::string GetSemaphoreFile() override { return s.semaphore; }
  long GetWaitInterval() override { return 0; }
  void ReadExternalGrids(long, long, long, long) override {
    Note("ReadExternalGrids");
    if (s.consume_semaphore) std::remove(s.semaphore.c_str());
  }
  bool HasExternalGWTable() override { return false; }
  int GetExternalTimestep() override { return 0; }
  void UpdateLanduseParameters(long h, long, long, long, int minutes) override {
    NoteDate("UpdateLanduseParameters " + std::to_string(minutes), h);
  }
  void ReadLanduseDay(int read_flag) override {
    if (s.landuse_day_read_flag) *s.landuse_day_read_flag = read_flag;
  }
  void UpdatePeriodicGrids(long h, long, long, long) override {
    NoteDate("UpdatePeriodicGrids", h);
  }
  void WriteVariableGrids(long h, long, long, long) override { NoteDate("WriteVariableGrids", h); }
  void AccumulateExternalOutput() override { Note("AccumulateExternalOutput"); }
  void WriteExternalOutput(int d, int m, int y, int nd, int nm, int ny) override {
    Note("WriteExternalOutput " + std::to_string(d) + "." + std::to_string(m) + "." +
         std::to_string(y) + " " + std::to_string(nd) + std::to_string(nm) + std::to_string(ny));
  }
  std::string GetOutSemaphoreFile() override { return s.out_semaphore; }
  std::string GetOutSemaphoreContent() override { return "step done"; }
  // meteo_port: record r (0-based) is dated hour r counted from 0:00 on 31 January 2000.
  void SetWarnings(int flag) override { Note("SetWarnings " + std::to_string(flag)); }
  void SetMinToIntEndHours(float) override { Note("SetMinToIntEndHours"); }
  int Method() override { return name == "precipitation" ? 10 : 1; }
  void GetActualDate(long& h, long& d, long& m, long& y) override {
    h = record % 24;
    d = record < 24 ? 31 : 1 + (record - 24) / 24;
    m = record < 24 ? 1 : 2;
    y = 2000;
  }
  bool LastDataDate(long& h, long& d, long& m, long& y) override {
    const long now = record;
    record = s.steps - 1;
    GetActualDate(h, d, m, y);
    record = now;
    return s.last_date_known;
  }
  void CalcEDR(int) override { Note("CalcEDR"); }
  void Interpolate(long h, long, long, long) override { NoteDate("Interpolate", h); }
  void WriteOutput() override { Note("WriteOutput"); }
  void ReadNextData() override {
    Note("ReadNextData");
    ++record;
  }
  bool EndOfData() override { return record >= s.steps || record > end_record; }
  void SetEndToActualDate() override {
    Note("SetEndToActualDate");
    end_record = record;
  }
  // precicorr_port
  void SetMaxElevation(double) override { Note("SetMaxElevation"); }
  void CorrectStationData() override { Note("CorrectStationData"); }
  void CorrectGrid() override { Note("CorrectGrid"); }
  // radiation_port, evapotranspiration_port, snow_port
  float** GetRadiationCorrection() override { return nullptr; }
  int GetTimeStep() override { return 60; }
  void SetSubsteps(int n) override { Note("SetSubsteps " + std::to_string(n)); }
  void SetRadiationCorrection(float**) override { Note("SetRadiationCorrection"); }
  void SetSnowStorageSolid(float**) override { Note("SetSnowStorageSolid"); }
  void ReadLakeModel(const std::string& section) override { Note("ReadLakeModel " + section); }
  void ReadSunshine(int read_flag) override {
    if (s.sunshine_read_flag) *s.sunshine_read_flag = read_flag;
  }
  void CheckContinuedPhenology(int read_flag) override {
    if (s.phenology_read_flag) *s.phenology_read_flag = read_flag;
  }
  void PotentialEvapotranspiration(long h, long, long, long) override {
    NoteDate("PotentialEvapotranspiration", h);
  }
  void SnowEvaporation(long h, long, long, long) override { NoteDate("SnowEvaporation", h); }
  void BeginRealEvapotranspiration(long h, long, long, long) override {
    NoteDate("BeginRealEvapotranspiration", h);
  }
  void SubstepHook() override { Note("SubstepHook"); }
  void EndRealEvapotranspiration(long h, long, long, long) override {
    NoteDate("EndRealEvapotranspiration", h);
  }
  float** GetSnowStorageSolid() override { return nullptr; }
  void SetQg(discharge_arrays* qg) override {
    Note(std::string("SetQg ") + (qg == soil_qg ? "soil" : qg == surface_qg ? "surface" : "null"));
  }
  void SetQg(discharge_arrays* qg, const soil_zones&) override { SetQg(qg); }
  // soil_port
  soil_zones Zones() override { return {}; }
  int GetSubsteps() override { return s.substeps; }
  int ReadGrids() override {
    const auto flag = s.read_grids.find(name);
    return flag == s.read_grids.end() ? 0 : flag->second;
  }
  void UpdateMaxPumping() override { Note("UpdateMaxPumping"); }
  discharge_arrays* GetQg() override {
    Note("GetQg");
    return name == "soil" ? soil_qg : surface_qg;
  }
  discharge_arrays* GetQBb() override {
    Note("GetQBb");
    return soil_qbb;
  }
  recession_array* GetRecessionQD() override { return nullptr; }
  recession_array* GetRecessionQI() override { return nullptr; }
  recession_array* GetGlacierRunoff() override {
    Note("GetGlacierRunoff");
    return soil_glacier;
  }
  riverflow_table* GetRiverflowTable() override { return nullptr; }
  const char* GetStorageFileName() override { return "storage.ftz"; }
  void SetGwModelActive(int a) override { Note("SetGwModelActive " + std::to_string(a)); }
  void SetSurfaceRoutingActive(int a) override {
    Note("SetSurfaceRoutingActive " + std::to_string(a));
  }
  void ApplyExternalGWTable(int) override { Note("ApplyExternalGWTable"); }
  void BeginTimeStep(long h, long, long, long) override { NoteDate("BeginTimeStep", h); }
  void EndTimeStep(long h, long, long, long) override { NoteDate("EndTimeStep", h); }
  void FinishRun(int routing_on) override {
    Note("FinishRun " + std::to_string(routing_on));
    if (s.sigterm_in_finish && s.ctrl_c_behind) {
      RaiseCtrlCBehindPendingSigterm();
    } else if (s.sigterm_in_finish) {
      std::raise(SIGTERM);
    }
  }
  // SIGTERM held pending while a Ctrl-C comes, Ctrl-C at the default a file writer leaves.
  static void RaiseCtrlCBehindPendingSigterm() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    std::raise(SIGTERM);
    DefaultSigint();
    std::raise(SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  }
  // irrigation_port, surfacerouting_port, routing_port
  void SetRiverflowTable(riverflow_table*) override { Note("SetRiverflowTable"); }
  void LinkTracerStorage() override { Note("LinkTracerStorage"); }
  void SetMaxIrrig(irrigation_limits*, irrigation_limits*) override { Note("SetMaxIrrig"); }
  void SetRoutingTarget(routing_target*) override { Note("SetRoutingTarget"); }
  void SetAbfrel(abfrel*) override { Note("SetAbfrel"); }
  irrigation_demand* GetIrrigationDemand() override { return nullptr; }
  void SetQBb(discharge_arrays* qbb) override {
    Note(std::string("SetQBb ") + (qbb == soil_qbb ? "soil" : "null"));
  }
  void SetRecessionQD(recession_array*) override { Note("SetRecessionQD"); }
  void SetRecessionQI(recession_array*) override { Note("SetRecessionQI"); }
  void SetGlacierRunoff(const recession_array* r) override {
    Note(std::string("SetGlacierRunoff ") + (r == soil_glacier ? "soil" : "null"));
  }
  void InitRouting() override { Note("InitRouting"); }
  void SetIrrigationDemand(irrigation_demand*) override { Note("SetIrrigationDemand"); }
  void TakeIrrigationFromLakes(long) override { Note("TakeIrrigationFromLakes"); }
  void SetStorageFileName(const char* file, int) override {
    Note(std::string("SetStorageFileName ") + file);
  }
  irrigation_limits* GetMaxIrrig() override { return nullptr; }
  irrigation_limits* GetMaxIrrigFromReservoirs() override { return nullptr; }
  routing_target* GetRoutingTarget() override { return nullptr; }
  abfrel* GetAbfrel() override { return nullptr; }

 private:
  std::string name;
  trace& log;
  const script& s;
  int flow;
  std::atomic<int> fpe{0};
  int init_steps = 0;
  int soil_substeps = 0;
  long record = 0;
  long end_record = 1L << 30;
};

// Makes a recorder for every kind and notes each construction in the trace.
class recording_kit : public run_kit {
 public:
  recording_kit(trace& log, const script& s) : log(log), s(s) {}

  std::unique_ptr<recorder> Make(int& e, const std::string& name, int flow = 1) {
    log.push_back(name + ".new");
    e = name == s.fail_kind ? s.fail_code : 0;
    return std::make_unique<recorder>(name, log, s, flow);
  }
  std::unique_ptr<defaults_port> MakeDefaults(int& e, diagstream*, const std::string&, int,
                                              memory_grid* grids) override {
    if (s.fail_kind == "registry") {
      for (int i = 1; i < registry_size; ++i) grids[i].identifier = "taken";
    }
    if (s.sigterm_in_setup) std::raise(SIGTERM);
    return Make(e, "defaults");
  }
  std::unique_ptr<meteo_port> MakeMeteo(int& e, const meteo_args& a) override {
    a.memory_grids[a.grid_index].identifier = a.variable_name;
    log.push_back("registry entry " + std::to_string(a.grid_index));
    return Make(e, a.variable_name);
  }
  std::unique_ptr<tracer_port> MakeTracers(int& e, diagstream*, const std::string&, int& n,
                                           const tracer_info_entry*&, unsigned char, const char*,
                                           const char*) override {
    n = 0;
    return Make(e, "tracers");
  }
  std::unique_ptr<superposition_port> MakeSuperposition(const submodel_args&) override {
    int e = 0;
    auto made = Make(e, "superposition", s.superposition_flow);
    if (e != 0) throw e;  // this constructor throws instead of reporting
    return made;
  }
  std::unique_ptr<precicorr_port> MakePrecipitationCorrection(
      int& e, const submodel_args&, std::vector<meteo_port*>,
      const std::vector<std::string>&) override {
    return Make(e, "precicorr");
  }
  std::unique_ptr<radiation_port> MakeRadiationCorrection(int& e, const submodel_args&) override {
    return Make(e, "radiation");
  }
  std::unique_ptr<evapotranspiration_port> MakeEvapotranspiration(int& e,
                                                                  const submodel_args&) override {
    return Make(e, "evapo", s.evapo_flow);
  }
  std::unique_ptr<snow_port> MakeSnow(int& e, const submodel_args&) override {
    return Make(e, "snow", s.snow_flow);
  }
  std::unique_ptr<interception_port> MakeInterception(int& e, const submodel_args&) override {
    return Make(e, "interception", s.interception_flow);
  }
  std::unique_ptr<siltingup_port> MakeSiltingUp(int& e, const submodel_args&) override {
    return Make(e, "silting");
  }
  std::unique_ptr<soil_port> MakeSoil(int& e, const submodel_args& a) override {
    log.push_back("soil substeps " + std::to_string(a.substeps));
    return Make(e, "soil", s.soil_flow);
  }
  std::unique_ptr<surfacerouting_port> MakeSurfaceRouting(int& e, const submodel_args&) override {
    return Make(e, "surface", s.surface_flow);
  }
  std::unique_ptr<irrigation_port> MakeIrrigation(int& e, const submodel_args&) override {
    return Make(e, "irrigation");
  }
  std::unique_ptr<groundwater_port> MakeGroundwater(int& e, const submodel_args&) override {
    return Make(e, "gw", s.groundwater_flow);
  }
  std::unique_ptr<routing_port> MakeRouting(int& e, const submodel_args& a) override {
    log.push_back("routing date " + std::to_string(a.day) + "." + std::to_string(a.month));
    return Make(e, "routing", s.routing_flow);
  }

 private:
  trace& log;
  const script& s;
};

// The construction and wiring, written out from the fixed order of a build.
trace ExpectedBuild(bool surface_on, bool routing_on) {
  trace t = {"defaults.new",         "defaults.InitStep",         "defaults.InitStep",
             "defaults.GetSettings", "defaults.SetInitialized 1", "defaults.CreateMPIRegions"};
  for (const std::string v : {"temperature", "precipitation"}) {
    t.insert(t.end(), {"registry entry " + std::string(v == "temperature" ? "1" : "2"), v + ".new",
                       v + ".SetWarnings 0", v + ".SetMinToIntEndHours", v + ".SetInitialized 1"});
  }
  t.insert(t.end(), {"tracers.new",
                     "tracers.SetInitialized 1",
                     "superposition.new",
                     "precicorr.new",
                     "precicorr.SetMaxElevation",
                     "precicorr.SetInitialized 1",
                     "radiation.new",
                     "radiation.SetInitialized 1",
                     "evapo.new",
                     "evapo.SetRadiationCorrection",
                     "snow.new",
                     "snow.SetRadiationCorrection",
                     "evapo.SetSnowStorageSolid",
                     "evapo.SetInitialized 1",
                     "interception.new",
                     "silting.new",
                     "defaults.ReadSubsteps",
                     "soil substeps 2",
                     "soil.new",
                     "soil.UpdateMaxPumping",
                     "evapo.ReadLakeModel [lake_model]",
                     "snow.ReadLakeModel [lake_model]",
                     "surface.new",
                     "irrigation.new",
                     "gw.new",
                     "evapo.SetSubsteps 2",
                     "soil.SetGwModelActive 1",
                     "irrigation.InitTracers",
                     "snow.InitTracers",
                     "interception.InitTracers",
                     "interception.SetInitialized 1",
                     "silting.InitTracers",
                     "silting.SetInitialized 1",
                     "gw.InitTracers",
                     "soil.InitTracers",
                     "soil.SetInitialized 1",
                     "surface.InitTracers",
                     "surface.SetInitialized 1",
                     "routing date 1.1",
                     "routing.new"});
  if (surface_on) {
    t.insert(t.end(), {"soil.GetQBb", "surface.SetQBb soil", "surface.SetRecessionQD",
                       "surface.SetRecessionQI", "soil.GetGlacierRunoff",
                       "surface.SetGlacierRunoff soil", "soil.SetSurfaceRoutingActive 1"});
  }
  if (routing_on) {
    if (surface_on) {
      t.insert(t.end(), {"surface.GetQg", "routing.SetQg surface"});
    } else {
      t.insert(t.end(), {"soil.GetQg", "routing.SetQg soil"});
    }
    t.insert(t.end(), {"routing.InitRouting", "routing.SetIrrigationDemand", "gw.SetRiverflowTable",
                       "routing.SetRiverflowTable", "routing.SetStorageFileName storage.ftz",
                       "routing.SetInitialized 1"});
  }
  t.insert(t.end(),
           {"irrigation.SetRiverflowTable", "soil.GetQg", "irrigation.SetQg soil",
            "irrigation.LinkTracerStorage", "irrigation.SetMaxIrrig", "irrigation.SetRoutingTarget",
            "irrigation.SetAbfrel", "irrigation.SetInitialized 1", "soil.GetQg", "gw.SetQg soil",
            "gw.SetInitialized 1", "soil.GetQg", "snow.SetQg soil", "snow.SetInitialized 1",
            "defaults.ResolveCouplingNames"});
  return t;
}

// One step dated hour h with two sub-steps; superposition off, precipitation by method 10.
trace ExpectedStep(long h) {
  const std::string d = " " + std::to_string(h);
  trace t = {"precipitation.CalcEDR",       "precicorr.CorrectStationData",
             "temperature.Interpolate" + d, "precipitation.Interpolate" + d,
             "superposition.TimeStep" + d,  "defaults.UpdateLanduseParameters 60" + d,
             "temperature.WriteOutput",     "precipitation.WriteOutput",
             "superposition.WriteOutput",   "defaults.UpdatePeriodicGrids" + d,
             "radiation.TimeStep" + d,      "evapo.PotentialEvapotranspiration" + d,
             "irrigation.TimeStep" + d,     "routing.TakeIrrigationFromLakes",
             "snow.TimeStep" + d,           "evapo.SnowEvaporation" + d,
             "snow.EndTimeStep" + d,        "interception.TimeStep" + d,
             "silting.TimeStep" + d,        "soil.BeginTimeStep" + d,
             "surface.BeginTimeStep" + d,   "evapo.BeginRealEvapotranspiration" + d,
             "gw.BeginTimeStep" + d};
  for (int k = 0; k < 2; ++k) {
    t.insert(t.end(),
             {"soil.TimeStep" + d, "surface.TimeStep" + d, "evapo.SubstepHook", "gw.TimeStep" + d});
  }
  t.insert(t.end(), {"soil.UpdateMaxPumping", "soil.EndTimeStep" + d, "surface.EndTimeStep" + d,
                     "evapo.EndRealEvapotranspiration" + d, "gw.EndTimeStep" + d,
                     "routing.TimeStep" + d, "defaults.WriteVariableGrids" + d,
                     "temperature.ReadNextData", "precipitation.ReadNextData"});
  return t;
}

trace ExpectedEnd(bool routing_on) {
  trace t = {"temperature.FlushBuffers",
             "precipitation.FlushBuffers",
             "superposition.FlushBuffers",
             "evapo.FlushBuffers",
             "snow.FlushBuffers",
             "interception.FlushBuffers",
             "irrigation.FlushBuffers",
             "silting.FlushBuffers",
             "soil.FlushBuffers",
             "surface.FlushBuffers",
             "gw.FlushBuffers",
             "routing.FlushBuffers",
             "precipitation.FreeMemory",
             "temperature.FreeMemory",
             "snow.FreeTracers",
             "interception.FreeTracers",
             "silting.FreeTracers",
             "surface.FreeTracers",
             "irrigation.FreeTracers",
             "gw.FreeTracers",
             "superposition.FreeTracers",
             "routing.FreeMemory",
             std::string("soil.FinishRun ") + (routing_on ? "1" : "0"),
             "silting.FreeMemory",
             "surface.FreeMemory",
             "interception.FreeMemory",
             "irrigation.FreeMemory",
             "snow.FreeMemory",
             "evapo.FreeMemory",
             "radiation.FreeMemory",
             "superposition.FreeMemory",
             "precicorr.FreeMemory",
             "gw.FreeMemory",
             "tracers.FreeMemory",
             "defaults.FreeMemory"};
  return t;
}

std::string Join(const trace& t) {
  std::string s;
  for (const auto& line : t) s += line + "\n";
  return s;
}

// Arguments of a run from one control file.
struct command_line {
  std::string program = "pylor", file = "run.cntrl";
  char* argv[2] = {program.data(), file.data()};
};

struct wiring_case {
  const char* name;
  int surface_flow;
  int routing_flow;
};

TEST(ModelRun, BuildStepAndEndFollowTheFixedOrders) {
  // A negative flow control counts as on, in the wiring and at the end alike.
  const std::vector<wiring_case> cases = {
      {"surface routing and routing on", 1, 2},       {"surface routing on, routing off", 1, 0},
      {"surface routing off, routing on", 0, 1},      {"both off", 0, 0},
      {"negative flow controls count as on", -1, -1},
  };
  for (const wiring_case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    trace log;
    script s;
    s.surface_flow = c.surface_flow;
    s.routing_flow = c.routing_flow;
    s.steps = 2;
    recording_kit kit(log, s);
    command_line cl;
    ModellApplication app(capture.Diag(), 2, cl.argv, 1, kit);
    const bool surface_on = c.surface_flow != 0, routing_on = c.routing_flow != 0;
    EXPECT_EQ(Join(log), Join(ExpectedBuild(surface_on, routing_on)));

    log.clear();
    EXPECT_EQ(app.run(), 0);
    trace steps = ExpectedStep(0);
    const trace second = ExpectedStep(1);
    steps.insert(steps.end(), second.begin(), second.end());
    EXPECT_EQ(Join(log), Join(steps));

    log.clear();
    app.ClearMemory();
    EXPECT_EQ(Join(log), Join(ExpectedEnd(routing_on)));
    const std::string console = capture.ConsoleText();
    const size_t end = console.find("reached end of simulation sucessfully");
    const size_t ok = console.find("o.k.\n", end);
    EXPECT_NE(end, std::string::npos);
    EXPECT_LT(ok, console.find("deleting modules...", ok));
  }
}

// The land-use values of the day under way are read with the daily sunshine: both are states
// of the day a continued run starts inside; the dynamic phenology's stacks are read back with
// the same states, so the defaults are told the same flag for them.
TEST(ModelRun,
     TheDailySunshineAndTheLanduseDayAreReadWithTheStatesOfTheFirstVerticalModelThatRuns) {
  struct sunshine_case {
    const char* name;
    int soil_flow, interception_flow, snow_flow;
    std::map<std::string, int> read_grids;
    int expected;
  };
  const std::vector<sunshine_case> cases = {
      {"the soil continues", 1, 1, 1, {{"soil", 1}}, 1},
      {"the soil starts anew, the canopy continues", 1, 1, 1, {{"interception", 1}}, 0},
      {"soil off, the canopy continues", 0, 1, 1, {{"interception", 1}}, 1},
      {"soil off, the canopy starts anew, the snow continues", 0, 1, 1, {{"snow", 1}}, 0},
      {"soil and canopy off, the snow continues", 0, 0, 1, {{"snow", 1}, {"soil", 1}}, 1},
      {"none of them runs", 0, 0, 0, {{"soil", 1}, {"interception", 1}, {"snow", 1}}, 0},
  };
  for (const sunshine_case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    trace log;
    script s;
    s.soil_flow = c.soil_flow;
    s.interception_flow = c.interception_flow;
    s.snow_flow = c.snow_flow;
    s.read_grids = c.read_grids;
    int flag = -1, phenology_flag = -1, landuse_day_flag = -1;
    s.sunshine_read_flag = &flag;
    s.phenology_read_flag = &phenology_flag;
    s.landuse_day_read_flag = &landuse_day_flag;
    recording_kit kit(log, s);
    command_line cl;
    ModellApplication app(capture.Diag(), 2, cl.argv, 1, kit);
    EXPECT_EQ(flag, c.expected);
    EXPECT_EQ(phenology_flag, c.expected);
    EXPECT_EQ(landuse_day_flag, c.expected);
    app.ClearMemory();
  }
}

// defaultini with settings that name no meteorological variable.
class defaults_without_meteo : public recorder {
 public:
  using recorder::recorder;
  defaultini_settings GetSettings() override { return {}; }
};

// Only the control side exists; every other kind has no class.
class control_only_kit : public run_kit {
 public:
  control_only_kit(trace& log, const script& s) : log(log), s(s) {}
  std::unique_ptr<defaults_port> MakeDefaults(int& e, diagstream*, const std::string&, int,
                                              memory_grid*) override {
    e = 0;
    return std::make_unique<defaults_without_meteo>("defaults", log, s);
  }

 private:
  trace& log;
  const script& s;
};

TEST(ModelRun, MissingKindsAreSkippedAndARunWithoutForcingMakesOneStep) {
  DiagCapture capture;
  trace log;
  script s;
  control_only_kit kit(log, s);
  command_line cl;
  ModellApplication app(capture.Diag(), 2, cl.argv, 1, kit);
  log.clear();
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(Join(log),
            Join({"defaults.UpdateLanduseParameters 1440 -9999",
                  "defaults.UpdatePeriodicGrids -9999", "defaults.WriteVariableGrids -9999"}));
  log.clear();
  app.ClearMemory();
  EXPECT_EQ(Join(log), Join({"defaults.FreeMemory"}));
}

// -- the Ctrl-C menu, with SIGINT raised inside a soil sub-step --

class CtrlC : public ::testing::Test {
 protected:
  struct outcome {
    int exit_value;
    trace log;
    std::string console;
    std::string xml;  // the diagnostics file
  };

  // Runs five hourly steps; SIGINT comes during step raise_in_step, SIGTERM during step
  // sigterm_in_step; answers on stdin.
  outcome Run(int raise_in_step, const std::string& answers, int sigterm_in_step = 0,
              int evapo_flow = 1, bool last_date_known = false) {
    DiagCapture capture;
    trace log;
    script s;
    s.steps = 5;
    s.last_date_known = last_date_known;
    s.evapo_flow = evapo_flow;
    s.raise_in_step = raise_in_step;
    s.sigterm_in_step = sigterm_in_step;
    recording_kit kit(log, s);
    command_line cl;
    ModellApplication app(capture.Diag(), 2, cl.argv, 1, kit);
    std::istringstream in(answers);
    app.answers = &in;
    current_signal_targets.ctrl_c_state = &app.ctrl_c_state;
    ArmSigint();
    ArmSigterm();
    log.clear();
    const int exit_value = app.run();
    app.ClearMemory();
    current_signal_targets.ctrl_c_state = nullptr;
    DefaultSigint();
    std::signal(SIGTERM, SIG_DFL);
    termination_requested = 0;
    return {exit_value, log, capture.ConsoleText(), capture.XmlText()};
  }

  static int Count(const trace& t, const std::string& line) {
    return static_cast<int>(std::count(t.begin(), t.end(), line));
  }
};

struct answer_case {
  const char* name;
  std::string answers;
};

TEST_F(CtrlC, AnswersThatGoOn) {
  const std::vector<answer_case> cases = {
      {"0 continues", " 0\n"},
      {"7 continues", "7"},
      {"a letter continues", "x"},
  };
  for (const answer_case& c : cases) {
    SCOPED_TRACE(c.name);
    const outcome o = Run(2, c.answers);
    EXPECT_EQ(o.exit_value, 0);
    EXPECT_EQ(Count(o.log, "soil.EndTimeStep 4"), 1);  // all five steps
    EXPECT_EQ(Count(o.log, "soil.FlushBuffers"), 1);   // only at the end
    EXPECT_NE(o.console.find("Ctrl-C: cancel the model?"), std::string::npos);
  }
}

struct ending_case {
  const char* name;
  int sigint_step;  // 0: none
  std::string answers;
  int sigterm_step;  // 0: none
  int exit_value;
  std::string warning;  // names the last step, hour 2 (the third), and the one after it
  bool question;        // the Ctrl-C menu shown
  int evapo_flow = 1;   // 0: the step length is the data's, not the evapotranspiration's
};

// Choice 1, a question that meets the end of the input, and SIGTERM during step 2 end the run
// after its next step, step 3, with the end of the run in full.
TEST_F(CtrlC, TheRunEndsAfterItsNextStep) {
  const std::string written =
      ": it ends after its next step, the step of 31.1.2000 2 h, with all "
      "grids and buffers written, exit code ";
  const std::string next = "; a run continuing it starts at 31.1.2000 3 h";
  const std::vector<ending_case> cases = {
      {"choice 1", 2, "1", 0, 99, "run cancelled by Ctrl-C (choice 1)" + written + "99" + next,
       true},
      {"the input has ended", 2, "", 0, 99,
       "run cancelled by Ctrl-C (the input has ended: choice 1)" + written + "99" + next, true},
      {"SIGTERM", 0, "", 2, 143, "run stopped by SIGTERM" + written + "143" + next, false},
      {"SIGTERM after a Ctrl-C: no question", 2, "0", 2, 143,
       "run stopped by SIGTERM" + written + "143" + next, false},
      {"SIGTERM, hourly data without evapotranspiration", 0, "", 2, 143,
       "run stopped by SIGTERM" + written + "143" + next, false, 0},
  };
  for (const ending_case& c : cases) {
    SCOPED_TRACE(c.name);
    const outcome o = Run(c.sigint_step, c.answers, c.sigterm_step, c.evapo_flow);
    EXPECT_EQ(o.exit_value, c.exit_value);
    // Served before step 3 (hour 2): end dates are that step's, step 3 is the last one.
    EXPECT_EQ(Count(o.log, "temperature.SetEndToActualDate"), 1);
    for (const char* model :
         {"radiation", "superposition", "evapo", "snow", "interception", "silting", "irrigation",
          "soil", "surface", "gw", "routing", "defaults"}) {
      EXPECT_EQ(Count(o.log, std::string(model) + ".SetEndDate 2"), 1) << model;
    }
    EXPECT_EQ(Count(o.log, "routing.TimeStep 2"), 1);
    EXPECT_EQ(Count(o.log, "routing.TimeStep 3"), 0);
    EXPECT_EQ(Count(o.log, "soil.FinishRun 0"), 1);  // the end of the run follows in full
    // The file, which never gets the menu, records why the run ends and its step.
    EXPECT_NE(o.xml.find("<line level=\"2\" description= \"" + c.warning + "\"/>"),
              std::string::npos)
        << o.xml;
    EXPECT_EQ(o.xml.find("Ctrl-C: cancel the model?"), std::string::npos);
    EXPECT_EQ(o.console.find("Ctrl-C: cancel the model?") != std::string::npos, c.question);
  }
}

// A run stopped before the step it ends at ends the statistics intervals under way as its
// buffers are written at its end; one stopped in that step (the data's last, when known),
// or one that runs to its end, writes whole intervals only.
TEST_F(CtrlC, AStopBeforeTheLastStepEndsTheIntervalsUnderWay) {
  const struct {
    const char* name;
    int sigint_step, sigterm_step;
    bool last_date_known;
    int ended;  // FlushBuffers that end the intervals
  } cases[] = {
      {"choice 1 before step 3", 2, 0, true, 1},
      {"SIGTERM before step 3", 0, 2, false, 1},
      {"choice 1 before the last step", 4, 0, true, 0},
      {"SIGTERM in the last step", 0, 5, true, 0},
      {"no stop", 0, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const outcome o = Run(c.sigint_step, "1", c.sigterm_step, 1, c.last_date_known);
    EXPECT_EQ(Count(o.log, "soil.FlushBuffers ends the intervals under way"), c.ended);
    EXPECT_EQ(Count(o.log, "soil.FlushBuffers"), 1);
    EXPECT_FALSE(stopped_run_rows::Active());
  }
}

// SIGTERM in the last step: the run is complete, and the status still says it was stopped.
// The file names the signal whenever the status is 143, also after choice 1 gave 99.
TEST_F(CtrlC, SigtermInTheLastStepGives143) {
  for (const int sigint_step : {0, 2}) {
    SCOPED_TRACE(sigint_step == 0 ? "alone" : "after choice 1");
    const outcome o = Run(sigint_step, "1", sigint_step == 0 ? 5 : 3);
    EXPECT_EQ(o.exit_value, 143);
    EXPECT_EQ(Count(o.log, sigint_step == 0 ? "routing.TimeStep 4" : "routing.TimeStep 2"), 1);
    EXPECT_EQ(Count(o.log, "soil.FinishRun 0"), 1);
    EXPECT_NE(o.xml.find("SIGTERM came in the last step of the run, at 31.1.2000 " +
                         std::string(sigint_step == 0 ? "4" : "2") + " h"),
              std::string::npos)
        << o.xml;
  }
}

TEST_F(CtrlC, ChoiceThreeFlushesEveryBufferAndGoesOn) {
  const outcome o = Run(1, "3");
  EXPECT_EQ(o.exit_value, 0);
  // The flush comes between step 1 and step 2, in the menu's order.
  auto at = std::find(o.log.begin(), o.log.end(), "temperature.ReadNextData");
  ASSERT_NE(at, o.log.end());
  at = std::find(at, o.log.end(), "temperature.FlushBuffers");
  const trace flushed(at, at + 12);
  EXPECT_EQ(
      Join(flushed),
      Join({"temperature.FlushBuffers", "precipitation.FlushBuffers", "superposition.FlushBuffers",
            "evapo.FlushBuffers", "snow.FlushBuffers", "interception.FlushBuffers",
            "silting.FlushBuffers", "irrigation.FlushBuffers", "soil.FlushBuffers",
            "surface.FlushBuffers", "gw.FlushBuffers", "routing.FlushBuffers"}));
  EXPECT_EQ(*(at + 12), "precipitation.CalcEDR");
  EXPECT_EQ(Count(o.log, "soil.EndTimeStep 4"), 1);
}

TEST_F(CtrlC, RequestPendingAtTheEndGivesOne) {
  const outcome o = Run(5, "");
  EXPECT_EQ(o.exit_value, 1);
  EXPECT_EQ(o.console.find("Ctrl-C: cancel the model?"), std::string::npos);
}

// A process killed during a step keeps the diagnostics of every step before it.
TEST(ModelRun, DiagnosticsReachTheFileAtTheEndOfEveryStep) {
  TempDir dir;
  const std::string xml = dir.Path("d.xml");
  EXPECT_EXIT(
      {
        diagstream diag(xml, diag_level::debug);
        trace log;
        script s;
        s.steps = 5;
        s.soil_notes = &diag;
        s.kill_in_step = 3;
        recording_kit kit(log, s);
        command_line cl;
        ModellApplication app(&diag, 2, cl.argv, 1, kit);
        app.run();
      },
      ::testing::ExitedWithCode(9), "");
  const std::string text = TempDir::Read(xml);
  EXPECT_NE(text.find("soil sub-step 4"), std::string::npos) << text;
  EXPECT_EQ(text.find("soil sub-step 5"), std::string::npos) << text;
}

TEST_F(CtrlC, ChoiceTwoEndsWith98AndClosesTheDiagnosticsFile) {
  TempDir dir;
  const std::string xml = dir.Path("d.xml");
  EXPECT_EXIT(
      {
        diagstream diag(xml, diag_level::debug);
        trace log;
        script s;
        s.steps = 5;
        s.raise_in_step = 1;
        recording_kit kit(log, s);
        command_line cl;
        ModellApplication app(&diag, 2, cl.argv, 1, kit);
        std::istringstream in("2");
        app.answers = &in;
        current_signal_targets.ctrl_c_state = &app.ctrl_c_state;
        ArmSigint();
        app.run();
      },
      ::testing::ExitedWithCode(98), "");
  const std::string text = TempDir::Read(xml);
  EXPECT_NE(text.find("program manually killed by pressing Ctrl-C and selecting 2!"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("</Diag>\n")) << text;
}

}  // namespace

namespace {

TEST(ModelRun, DataEndingBeforeTheEndDateEndTheRunForEveryObject) {
  DiagCapture capture;
  trace log;
  script s;
  s.steps = 5;
  s.last_date_known = true;
  recording_kit kit(log, s);
  command_line cl;
  ModellApplication app(capture.Diag(), 2, cl.argv, 1, kit);
  log.clear();
  EXPECT_EQ(app.run(), 0);
  // The last record is hour 4 of 31 January; [model_time] ends on 31 December.
  const trace first(log.begin(), log.begin() + 14);
  EXPECT_EQ(Join(first),
            Join({"temperature.SetEndDate 4", "precipitation.SetEndDate 4",
                  "radiation.SetEndDate 4", "superposition.SetEndDate 4", "evapo.SetEndDate 4",
                  "snow.SetEndDate 4", "interception.SetEndDate 4", "silting.SetEndDate 4",
                  "irrigation.SetEndDate 4", "soil.SetEndDate 4", "surface.SetEndDate 4",
                  "gw.SetEndDate 4", "routing.SetEndDate 4", "defaults.SetEndDate 4"}));
  EXPECT_EQ(std::count(log.begin(), log.end(), "routing.TimeStep 4"), 1);
  EXPECT_NE(capture.ConsoleText().find("the meteorological data end on 31.1.2000 4:00"),
            std::string::npos);
  app.ClearMemory();
}

TEST(ModelRun, SuperpositionOnCorrectsTheGridInsteadOfTheStations) {
  DiagCapture capture;
  trace log;
  script s;
  s.superposition_flow = 1;
  recording_kit kit(log, s);
  command_line cl;
  ModellApplication app(capture.Diag(), 2, cl.argv, 1, kit);
  log.clear();
  app.run();
  const trace first(log.begin(), log.begin() + 6);
  EXPECT_EQ(Join(first), Join({"precipitation.CalcEDR", "temperature.Interpolate 0",
                               "precipitation.Interpolate 0", "superposition.TimeStep 0",
                               "precicorr.CorrectGrid", "defaults.UpdateLanduseParameters 60 0"}));
  EXPECT_EQ(std::count(log.begin(), log.end(), "precicorr.CorrectStationData"), 0);
  app.ClearMemory();
}

// -- external coupling --

class Coupling : public ::testing::Test {
 protected:
  TempDir dir;
  DiagCapture capture;
  trace log;
  script s;

  void SetUp() override {
    s.steps = 48;  // 31 January and 1 February, hourly
    s.substeps = 1;
    s.semaphore = dir.Write("external.sem", "");
    s.out_semaphore = dir.Path("pylor.sem");
  }

  int Lines(const std::string& line) {
    return static_cast<int>(std::count(log.begin(), log.end(), line));
  }
  int Accumulations() { return Lines("defaults.AccumulateExternalOutput"); }
};

TEST_F(Coupling, DailyIntervalsWaitAtEachNewDayAndPublishAtItsEnd) {
  s.coupling = 'D';
  recording_kit kit(log, s);
  command_line cl;
  ModellApplication app(capture.Diag(), 2, cl.argv, 1, kit);
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(Lines("defaults.ReadExternalGrids"), 2);
  // End of 31 January: the next date is in a new day and a new month, not a new year.
  EXPECT_EQ(Lines("defaults.WriteExternalOutput 31.1.2000 110"), 1);
  // The end of the run closes the last interval with every flag set.
  EXPECT_EQ(Lines("defaults.WriteExternalOutput 1.2.2000 111"), 1);
  EXPECT_EQ(Accumulations(), 46);
  EXPECT_EQ(TempDir::Read(s.out_semaphore), "step done");
  EXPECT_EQ(Lines("defaults.ReadExternalGrids"), 2);
  EXPECT_NE(capture.ConsoleText().find("waiting for external synchronisation file " + s.semaphore +
                                       "...found it! "),
            std::string::npos);
  app.ClearMemory();
}

// The set-up claims each dated copy under the dates the run then writes it under, for every
// interval letter: 31 January and 1 February hourly, with a month's end between them.
TEST_F(Coupling, SetUpNamesTheDatesOfTheCopiesTheRunWrites) {
  s.last_date_known = true;  // the data, not [model_time] (to December), end the run
  for (const char letter : {'I', 'H', 'D', 'M', 'Y'}) {
    SCOPED_TRACE(letter);
    s.coupling = letter;
    log.clear();
    recording_kit kit(log, s);
    command_line cl;
    ModellApplication app(capture.Diag(), 2, cl.argv, 1, kit);
    EXPECT_EQ(app.run(), 0);
    app.ClearMemory();
    std::set<std::string> claimed, written;
    const std::string copy = "defaults.copy ", write = "defaults.WriteExternalOutput ";
    for (const std::string& line : log) {
      if (line.starts_with(copy)) claimed.insert(line.substr(copy.size()));
      if (!line.starts_with(write)) continue;
      long d = 0, m = 0, y = 0;
      char flags[4] = {};
      ASSERT_EQ(std::sscanf(line.c_str() + write.size(), "%ld.%ld.%ld %3s", &d, &m, &y, flags), 4);
      const char* kinds[] = {"day", "month", "year"};
      for (int k = 0; k < 3; ++k)
        if (flags[k] == '1')
          written.insert(std::string(kinds[k]) + " " + recorder::CopyName(kinds[k], d, m, y));
    }
    EXPECT_FALSE(written.empty());
    EXPECT_EQ(claimed, written);
  }
}

TEST_F(Coupling, UnknownLetterNeverWaitsAndWritesOnceAtTheEnd) {
  s.coupling = 'X';
  recording_kit kit(log, s);
  command_line cl;
  ModellApplication app(capture.Diag(), 2, cl.argv, 1, kit);
  EXPECT_EQ(app.run(), 0);
  EXPECT_EQ(Lines("defaults.ReadExternalGrids"), 0);
  EXPECT_EQ(Accumulations(), 47);
  EXPECT_EQ(Lines("defaults.WriteExternalOutput -1.-1.-1 111"), 1);
  app.ClearMemory();
}

TEST(Semaphore, PublishedUnderItsNameReplacingAnOldOne) {
  TempDir dir;
  DiagCapture capture;
  trace log;
  script s;
  recording_kit kit(log, s);
  command_line cl;
  ModellApplication app(capture.Diag(), 2, cl.argv, 1, kit);
  const std::string target = dir.Write("out.sem", "old content that is longer");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.Dir());
  app.WriteOutSemaphore(target, "new");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(TempDir::Read(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.Dir() / "Pylor_Zelk_temporary_semaphore.file"));
  app.ClearMemory();
}

// The wait, with a spin that makes the file appear after a few polls.
class waiting_application : public ModellApplication {
 public:
  using ModellApplication::ModellApplication;
  std::string appears;  // file created at the third poll
  int polls = 0;
  void BusyWait(long) override {
    if (++polls == 3) std::ofstream(appears) << "";
  }
};

struct wait_case {
  const char* name;
  int state;  // ctrl_c_state while the file is missing
  std::string answers;
  bool menu;
  int state_after;
};

// A waiting application over stand-ins, with its answers and the request state as the wait
// begins.
struct waiting_run {
  TempDir dir;
  DiagCapture capture;
  trace log;
  script s;
  recording_kit kit{log, s};
  command_line cl;
  waiting_application app{capture.Diag(), 2, cl.argv, 1, kit};
  std::istringstream in;

  waiting_run(const std::string& answers, int state) : in(answers) {
    app.appears = dir.Path("sync.sem");
    app.answers = &in;
    app.ctrl_c_state = state;
  }
  ~waiting_run() {
    DefaultSigint();
    app.ClearMemory();
  }
  waiting_run(const waiting_run&) = delete;
  waiting_run& operator=(const waiting_run&) = delete;
};

TEST(WaitForFile, MenuOnlyForAPendingRequestAndTheWaitGoesOn) {
  const std::vector<wait_case> cases = {
      {"no request: no menu", 0, "", false, 0},
      {"pending request, answer 0", 1, "0", true, 0},
      {"pending request, answer 1", 1, "1", true, 0},
      {"pending request, answer 3", 1, "3", true, 0},
      {"pending request, answer 9", 1, "9", true, 0},
      {"run being cancelled: stays cancelled", 99, "2", false, 99},
  };
  for (const wait_case& c : cases) {
    SCOPED_TRACE(c.name);
    waiting_run w(c.answers, c.state);
    EXPECT_EQ(w.app.WaitForFile(w.app.appears, 5), 1);
    EXPECT_EQ(w.app.polls, 3);
    EXPECT_EQ(w.app.ctrl_c_state, c.state_after);
    EXPECT_EQ(
        w.capture.ConsoleText().find("Ctrl-C pressed while waiting for ") != std::string::npos,
        c.menu);
  }
}

struct stop_case {
  const char* name;
  bool sigterm;
  int state;  // ctrl_c_state as the wait begins
  std::string answers;
  int exit_value;
  std::string cause;
};

// A file that may never come: SIGTERM, or a Ctrl-C whose question meets the end of the input,
// ends the run before the step that needs it, at the first poll that misses the file.
TEST(WaitForFile, SigtermOrAnUnansweredCtrlCEndsTheRunBeforeTheStep) {
  const std::vector<stop_case> cases = {
      {"SIGTERM", true, 0, "", 143, "run stopped by SIGTERM"},
      {"SIGTERM with a Ctrl-C pending: no question", true, 1, "0", 143, "run stopped by SIGTERM"},
      {"Ctrl-C, the input has ended", false, 1, "", 99,
       "run cancelled by Ctrl-C (the input has ended)"},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.name);
    waiting_run w(c.answers, c.state);
    const long step[4] = {5, 31, 1, 2000};
    std::copy(step, step + 4, w.app.step_date);
    termination_requested = c.sigterm ? 1 : 0;
    int exit_value = -1;
    try {
      w.app.WaitForFile(w.app.appears, 5);
    } catch (const run_stopped& stop) {
      exit_value = stop.exit_value;
    }
    termination_requested = 0;
    EXPECT_EQ(exit_value, c.exit_value);
    // The objects' release ends the intervals under way.
    EXPECT_TRUE(stopped_run_rows::Active());
    EXPECT_EQ(w.app.polls, 0);
    EXPECT_NE(w.capture.XmlText().find(
                  "<line level=\"2\" description= \"" + c.cause +
                  " while waiting for the step of 31.1.2000 5 h: that step is not computed, the "
                  "statistics hold the steps before it, no grids of the end of the run are "
                  "written, exit code " +
                  std::to_string(c.exit_value) + "\"/>"),
              std::string::npos)
        << w.capture.XmlText();
    EXPECT_EQ(
        w.capture.ConsoleText().find("Ctrl-C pressed while waiting for ") != std::string::npos,
        !c.sigterm);
  }
}

TEST(WaitForFile, ChoiceTwoEndsWith98WithoutClosingTheDiagnosticsFile) {
  TempDir dir;
  const std::string xml = dir.Path("d.xml");
  EXPECT_EXIT(
      {
        diagstream diag(xml, diag_level::debug);
        trace log;
        script s;
        recording_kit kit(log, s);
        command_line cl;
        ModellApplication app(&diag, 2, cl.argv, 1, kit);
        std::istringstream in("2");
        app.answers = &in;
        app.ctrl_c_state = 1;
        app.WaitForFile(dir.Path("never.sem"), 5);
      },
      ::testing::ExitedWithCode(98), "");
  const std::string text = TempDir::Read(xml);
  EXPECT_EQ(text.find("program manually killed"), std::string::npos);
  EXPECT_EQ(text.find("</Diag>"), std::string::npos);
  // What was logged before the exit is in the file.
  EXPECT_NE(text.find("Pylor start at"), std::string::npos) << text;
}

// -- SIGTERM at the program entry --

struct termination_case {
  const char* name;
  bool in_setup;                      // SIGTERM while the first run is built
  int sigterm_step;                   // else during this step (1-based) of a run coupled by days
  bool in_finish;                     // else as the end of the run is written
  std::map<std::string, int> counts;  // lines of the trace
  std::vector<std::string> xml_has;
};

// A SIGTERM during a run's set-up is served at its first step; one at a coupling wait for a
// file that does not come ends the run before that step, without its end; one as the end is
// written leaves the run complete. Each way the run's entries close the diagnostics file, no
// failure is logged and no further run starts.
TEST(Termination, TheRunEndsWithItsEntriesAndNoFurtherRunStarts) {
  const std::vector<termination_case> cases = {
      {"during the set-up: the first step is the last",
       true,
       0,
       false,
       {{"routing.TimeStep 0", 1}, {"routing.TimeStep 1", 0}, {"soil.FinishRun 0", 1}},
       {"run stopped by SIGTERM: it ends after its next step, the step of 31.1.2000 0 h"}},
      {"at the wait of a new day: that day's first step is not computed",
       false,
       24,
       false,
       {{"routing.TimeStep 23", 1}, {"routing.TimeStep 0", 1}, {"soil.FinishRun 0", 0}},
       {"run stopped by SIGTERM: it ends after its next step, the step of 1.2.2000 0 h",
        "run stopped by SIGTERM while waiting for the step of 1.2.2000 0 h"}},
      {"as the end is written: the run is complete, the file says why the status is 143",
       false,
       0,
       true,
       {{"routing.TimeStep 23", 2}, {"soil.FinishRun 0", 1}},
       {"SIGTERM came after the last step of the run of a.cntrl, before the next run started, "
        "exit code 143"}},
  };
  for (const termination_case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DiagCapture capture;
    trace log;
    script s;
    s.steps = 48;
    s.sigterm_in_setup = c.in_setup;
    s.sigterm_in_step = c.sigterm_step;
    s.sigterm_in_finish = c.in_finish;
    if (c.sigterm_step > 0) {
      s.coupling = 'D';
      s.semaphore = dir.Write("external.sem", "");
      s.out_semaphore = dir.Path("pylor.sem");
      s.consume_semaphore = true;  // the next day's file never comes
    }
    recording_kit kit(log, s);
    std::string name = "pylor", first = "a.cntrl", second = "b.cntrl";
    char* argv[] = {name.data(), first.data(), second.data()};
    ArmSigterm();
    const int status = RunControlFiles(*capture, 3, argv, ScanOptions(3, argv), &kit);
    std::signal(SIGTERM, SIG_DFL);
    termination_requested = 0;
    EXPECT_EQ(status, 143);
    EXPECT_EQ(std::count(log.begin(), log.end(), "defaults.new"), 1);
    for (const auto& [line, n] : c.counts)
      EXPECT_EQ(std::count(log.begin(), log.end(), line), n) << line;
    const std::string xml = capture.XmlText();
    for (const std::string& part : c.xml_has) EXPECT_NE(xml.find(part), std::string::npos) << part;
    EXPECT_NE(xml.find("stopped by SIGTERM: the control files from b.cntrl on do not run"),
              std::string::npos);
    EXPECT_NE(xml.find("exitcode 143"), std::string::npos);
    EXPECT_EQ(xml.find("level=\"0\""), std::string::npos) << xml;
    EXPECT_TRUE(xml.ends_with("</Diag>\n"));
  }
}

// A SIGTERM before the first run: no run starts, and the file says so, not that it came after
// a run's steps.
TEST(Termination, OneBeforeTheFirstRunStartsNone) {
  DiagCapture capture;
  trace log;
  script s;
  recording_kit kit(log, s);
  std::string name = "pylor", first = "a.cntrl", second = "b.cntrl";
  char* argv[] = {name.data(), first.data(), second.data()};
  ArmSigterm();
  std::raise(SIGTERM);
  const int status = RunControlFiles(*capture, 3, argv, ScanOptions(3, argv), &kit);
  std::signal(SIGTERM, SIG_DFL);
  termination_requested = 0;
  EXPECT_EQ(status, 143);
  EXPECT_EQ(std::count(log.begin(), log.end(), "defaults.new"), 0);
  const std::string xml = capture.XmlText();
  for (const char* part : {"stopped by SIGTERM: the control files from a.cntrl on do not run",
                           "SIGTERM came before the first run started: no run started, exit code "
                           "143",
                           "exitcode 143"})
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
  EXPECT_EQ(xml.find("after the last step"), std::string::npos) << xml;
}

// One run of five steps into the diagnostics file xml, SIGTERM and Ctrl-C as in s; the exit
// value of the process.
int RunWithSignals(const std::string& xml, script s) {
  diagstream diag(xml, diag_level::debug);
  trace log;
  s.steps = 5;
  recording_kit kit(log, s);
  std::string name = "pylor", control = "a.cntrl";
  char* argv[] = {name.data(), control.data()};
  ArmSigterm();
  return RunControlFiles(diag, 2, argv, ScanOptions(2, argv), &kit);
}

// A Ctrl-C as the end of the run is written, behind a SIGTERM sent before it and still
// pending: the SIGTERM wins, the end of the run and the closing entries are written.
TEST(TerminationDeathTest, ACtrlCBehindAPendingSigtermAsTheEndIsWrittenGives143) {
  TempDir dir;
  const std::string xml = dir.Path("d.xml");
  script s;
  s.sigterm_in_finish = true;
  s.ctrl_c_behind = true;
  EXPECT_EXIT(std::exit(RunWithSignals(xml, s)), ::testing::ExitedWithCode(143), "");
  const std::string text = TempDir::Read(xml);
  for (const char* part :
       {"deleting modules...",
        "SIGTERM came after the last step of the run of a.cntrl, exit code 143", "exitcode 143"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  EXPECT_TRUE(text.ends_with("</Diag>\n")) << text;
}

// -- failures of the construction --

struct failure_case {
  const char* name;
  std::string kind;
  int code;
  std::string message;
};

TEST(ModelRunBuild, AFailingConstructorEndsTheBuildWithItsCode) {
  const std::vector<failure_case> cases = {
      {"snow model reports 57", "snow", 57, ""},
      {"superposition throws 134", "superposition", 134, ""},
      {"routing reports 43", "routing", 43, ""},
      {"no free registry entry for a variable", "registry", 12,
       "no more free grids in memeory, (max. 1000)!"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagCapture capture;
    trace log;
    script s;
    s.fail_kind = c.kind;
    s.fail_code = c.code;
    recording_kit kit(log, s);
    command_line cl;
    try {
      ModellApplication app(capture.Diag(), 2, cl.argv, 1, kit);
      ADD_FAILURE() << "built";
    } catch (int code) {
      EXPECT_EQ(code, c.code);
    }
    const std::string console = capture.ConsoleText();
    EXPECT_NE(console.find(c.message + "\nexceptions in ModellApplication::init() caught!"),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("end of initialization reached..."), std::string::npos);
  }
}

}  // namespace
