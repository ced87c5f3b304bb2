#include "app/modapuzr.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "app/semaphore.h"
#include "framework/calendar.h"
#include "framework/first_failure.h"
#include "framework/modelobject.h"
#include "framework/run_threads.h"
#include "framework/signals.h"
#include "framework/textio.h"
#include "meteo/meteoint.h"

ModellApplication* current_application = nullptr;

namespace {

constexpr int table_format = 2;  // parameter tables in the free block form
constexpr int sub_step_count_of_others = 1;
constexpr int minutes_per_day = 1440;
constexpr long minutes_per_hour = 60;
const char* const lake_section = "[lake_model]";
constexpr int no_answer = -1;  // ReadAnswer at the end of the input
constexpr int cancelled = 99;  // ctrl_c_state of a run that ends after its next step

// Every check of the construction: a constructor's error output becomes the thrown code.
void Check(int error) {
  if (error != 0) throw error;
}

bool On(submodel_port* model) {
  return model && model->GetFlowControl() != 0;
}

}  // namespace

// ==== construction ========================================================================

ModellApplication::ModellApplication(diagstream* diag_stream, int argc, char** argv, int position)
    : answers(&std::cin), own_kit(std::make_unique<standard_kit>()) {
  kit = own_kit.get();
  diag = diag_stream;
  try {
    Init(argc, argv, position);
  } catch (int) {
    *diag << "FATAL: exceptions in ModellApplication::init() caught!"
          << "[end-entry]";
    throw;
  }
}

ModellApplication::ModellApplication(diagstream* diag_stream, int argc, char** argv, int position,
                                     run_kit& given_kit)
    : answers(&std::cin), kit(&given_kit) {
  diag = diag_stream;
  try {
    Init(argc, argv, position);
  } catch (int) {
    *diag << "FATAL: exceptions in ModellApplication::init() caught!"
          << "[end-entry]";
    throw;
  }
}

void ModellApplication::Init(int argc, char** argv, int position) {
  initialized = 0;
  for (long& part : coupling_date) part = -1;
  coupling_interval = 'I';
  ctrl_c_state = 0;
  end_of_run = 0;
  *diag << "file "
        << "modapuzr"
        << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  if (argc < 2 || position < 1 || position >= argc) {
    Fatal("\nusage: pylorrun <1.cntrl-file> [<2.cntrl-file> ... [n.cntrl-file]]", err::usage);
  }
  control_file_name = argv[position];
  // Written all through the run: no output may write over it.
  ClaimOutputFile(diag, diag->FileName(), "the diagnostics file");
  // Files of rows there already keep them until the end of set-up has said whether the run
  // replaces those of a folder it reads states from.
  run_set_up set_up(text_outputs);

  try {
    memory_grids.reset(NewGridRegistry());
  } catch (const std::bad_alloc&) {
    Fatal("kein Speicher mehr fuer memory-grids (1) ", err::allocation);
  }
  statfiles.assign(statfile_registry_entries, statfile_entry{});

  modelobject::ForgetSectionsAskedFor();
  int error = 0;
  defaults = kit->MakeDefaults(error, diag, control_file_name, table_format, memory_grids.get());
  Check(error);
  if (defaults) {
    bool done = false;
    while (!done) defaults->InitStep(done);
    settings = defaults->GetSettings();
    defaults->SetInitialized(1);
    defaults->CreateMPIRegions();
    SetThreads();
  }
  compiled_name = settings.compiled_name;
  meteo_names = settings.meteo_names;
  meteo_count = settings.meteo_count;

  BuildMeteo();

  tracers = kit->MakeTracers(error, diag, compiled_name, ntracers, tracer_table,
                             settings.write_ascii_grids, settings.input_dir, settings.output_dir);
  Check(error);
  if (tracers) tracers->SetInitialized(1);

  BuildSubmodels();
  // The sums of a day, month or year under way at the end of the run this one continues.
  ReadSumStates(memory_grids.get(), {settings.start_year, settings.start_month, settings.start_day},
                [this](const modelobject* owner) { return SumStateReadFlag(owner); });

  if (defaults)
    defaults->ResolveCouplingNames(statfiles.data(), statfile_registry_count, CouplingCopyDates());
  // Two outputs written to one file would lose one of them at every date, unsaid. Text
  // files refused each other as they were created; here they meet the grids. Dated names
  // count on the days of [model_time] only: the data may end the run sooner, never later.
  std::optional<run_days> days;
  if (defaults)
    days = run_days{{settings.start_year, settings.start_month, settings.start_day},
                    {settings.end_year, settings.end_month, settings.end_day}};
  if (const std::string clash =
          OutputNameClash(memory_grids.get(), settings.output_dir, text_outputs.Claimed(), days);
      !clash.empty())
    Fatal(clash, err::control_file);
  // A file the run could not create would end it at the date the file falls due, at the
  // end of the run after every step; a missing folder ends it here, as its writer would.
  int missing_code = 0;
  if (const std::string missing = MissingOutputFolder(memory_grids.get(), settings.output_dir,
                                                      settings.write_ascii_grids != 0,
                                                      text_outputs.Claimed(), missing_code);
      !missing.empty())
    Fatal(missing, missing_code);
  set_up.End(diag, memory_grids.get(), settings.output_dir);
  WarnUnknownSections();
  *diag << "end of initialization reached..."
        << "[end-entry]";
  initialized = 1;
}

// The cell loops run on as many threads as the basin's rows can feed: a small basin on
// many threads spends more on waking and waiting for them than they save.
void ModellApplication::SetThreads() {
  long cells = 0;
  if (settings.row_extents) {
    for (int r = 1; r <= settings.nrows; ++r) {
      cells += std::max(0, settings.row_extents[r].last - settings.row_extents[r].first + 1);
    }
  }
  const int available = omp_get_max_threads();
  const int threads = run_threads::SetForRun(cells);
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  const char* spin = std::getenv("GOMP_SPINCOUNT");
  const std::string rule = run_threads::AllThreadsWanted()
                               ? std::string(run_threads::all_threads_variable) + " set"
                               : "one per " + std::to_string(run_threads::min_cells_per_thread);
  *diag << "INFO: cell loops on " << threads << " of " << available << " threads for " << cells
        << " cells (" << rule << "), OMP_WAIT_POLICY=" << (policy ? policy : "unset")
        << ", GOMP_SPINCOUNT=" << (spin ? spin : "unset") << "[end-entry]";
}

// A section that no part of the run asked for is misspelt or belongs to no model: its
// lines are not read. The routing model finds its rule sections itself.
void ModellApplication::WarnUnknownSections() {
  if (compiled_name.empty()) return;
  const std::set<std::string> asked = modelobject::SectionsAskedFor();
  std::ifstream in(compiled_name);
  std::set<std::string> warned;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word.size() < 3 || word.front() != '[' || word.back() != ']') continue;
    if (asked.contains(word) || word.starts_with("[abstraction_rule_")) continue;
    if (!warned.insert(word).second) continue;
    *diag << "WARNING: the section " << word << " of " << control_file_name
          << " is read by no part of the run; its lines are ignored"
          << "[end-entry]";
  }
}

void ModellApplication::BuildMeteo() {
  meteo.clear();
  meteo.resize(static_cast<size_t>(meteo_count) + 1);
  for (int i = 1; i <= meteo_count; ++i) {
    int index = 1;
    while (index < registry_size && memory_grids.get()[index].InUse()) ++index;
    if (index >= registry_size) {
      Fatal("no more free grids in memeory, (max. " + std::to_string(registry_size) + ")!",
            err::registry_full);
    }
    meteo_args a;
    a.diag = diag;
    a.statfile_registry = statfiles.data();
    a.statfile_capacity = statfile_registry_count;
    a.variable_name = meteo_names[i];
    a.control_file_path = compiled_name;
    a.progress_interval = settings.progress_interval;
    a.min_to_int_end = settings.min_to_int_end;
    a.xllcorner = settings.xllcorner;
    a.yllcorner = settings.yllcorner;
    a.cellsize = settings.cellsize;
    a.nodata_value = settings.nodata_value;
    a.output_list_count = settings.output_list_count;
    a.output_list = settings.output_list;
    a.memory_grids = memory_grids.get();
    a.grid_index = index;
    a.zone_index = settings.zone_index;
    a.zones = settings.zones;
    a.row_extents = settings.row_extents;
    a.nzones = settings.nzones;
    a.max_zone_code = settings.max_zone_code;
    a.region_records = settings.region_records;
    a.nregions = settings.nregions;
    a.max_region_code = settings.max_region_code;
    a.region_index = settings.region_index;
    a.ncols = settings.ncols;
    a.nrows = settings.nrows;
    a.start_hour = settings.start_hour;
    a.start_day = settings.start_day;
    a.start_month = settings.start_month;
    a.start_year = settings.start_year;
    a.end_hour = settings.end_hour;
    a.end_day = settings.end_day;
    a.end_month = settings.end_month;
    a.end_year = settings.end_year;
    a.landuse_entries = settings.landuse_entries;
    a.multilayer_landuse_entries = settings.multilayer_landuse_entries;
    a.write_ascii_grids = settings.write_ascii_grids;
    a.input_dir = settings.input_dir;
    a.output_dir = settings.output_dir;

    int error = 0;
    meteo[i] = kit->MakeMeteo(error, a);
    Check(error);
    if (!meteo[i]) {
      Fatal("no interpolation of meteorological variables in this build (variable " +
                meteo_names[i] + ")",
            err::control_file);
    }
    meteo[i]->SetWarnings(settings.meteo_warnings);
    meteo[i]->SetMinToIntEndHours(settings.min_to_int_end / 60.0f);
    if (meteo_names[i].find("irrigation_amounts") != std::string::npos) meteo[i]->SetWarnings(0);
    meteo[i]->SetInitialized(1);
  }
}

submodel_args ModellApplication::StandardArgs(const std::string& section) const {
  submodel_args a;
  a.diag = diag;
  a.statfile_registry = const_cast<statfile_entry*>(statfiles.data());
  a.statfile_capacity = statfile_registry_count;
  a.section_name = section;
  a.control_file_path = compiled_name;
  a.progress_interval = settings.progress_interval;
  a.latitude = settings.latitude;
  a.longitude = settings.longitude;
  a.reference_meridian = settings.reference_meridian;
  a.min_to_int_end = settings.min_to_int_end;
  a.xllcorner = settings.xllcorner;
  a.yllcorner = settings.yllcorner;
  a.cellsize = settings.cellsize;
  a.nodata_value = settings.nodata_value;
  a.output_list_count = settings.output_list_count;
  a.output_list = settings.output_list;
  a.memory_grids = memory_grids.get();
  a.zone_index = settings.zone_index;
  a.zones = settings.zones;
  a.row_extents = settings.row_extents;
  a.nzones = settings.nzones;
  a.max_zone_code = settings.max_zone_code;
  a.ncols = settings.ncols;
  a.nrows = settings.nrows;
  a.hour = settings.end_hour;
  a.day = settings.end_day;
  a.month = settings.end_month;
  a.year = settings.end_year;
  a.time_shift = settings.time_shift;
  a.landuse_entries = settings.landuse_entries;
  a.soil_entries = settings.soil_entries;
  a.multilayer_landuse_entries = settings.multilayer_landuse_entries;
  a.write_ascii_grids = settings.write_ascii_grids;
  a.input_dir = settings.input_dir;
  a.output_dir = settings.output_dir;
  a.substeps = sub_step_count_of_others;
  return a;
}

// Irrigation, groundwater and routing work on the zones of the soil model's zone grid.
submodel_args ModellApplication::SoilZoneArgs(const std::string& section) const {
  submodel_args a = StandardArgs(section);
  if (soil) {
    const soil_zones z = soil->Zones();
    a.zone_index = z.zone_index;
    a.zones = z.zones;
    a.nzones = z.nzones;
    a.max_zone_code = z.max_zone_code;
  }
  a.irrigation_entries = settings.irrigation_entries;
  return a;
}

void ModellApplication::BuildSubmodels() {
  int error = 0;

  {
    submodel_args a = StandardArgs("RegionalSuperposition");
    a.region_records = settings.region_records;
    a.nregions = settings.nregions;
    a.max_region_code = settings.max_region_code;
    a.region_index = settings.region_index;
    superposition = kit->MakeSuperposition(a);  // throws its code itself; never marked
  }

  {
    submodel_args a = StandardArgs("precipitation_correction");
    a.region_records = settings.region_records;
    a.nregions = settings.nregions < 1 ? 1 : settings.nregions;
    std::vector<meteo_port*> interpolators;
    for (auto& m : meteo) interpolators.push_back(m.get());
    precicorr = kit->MakePrecipitationCorrection(error, a, interpolators, meteo_names);
    Check(error);
    if (precicorr) {
      precicorr->SetMaxElevation(defaults ? defaults->GetMaxElevation() : 0.0);
      precicorr->SetInitialized(1);
    }
  }

  radiation = kit->MakeRadiationCorrection(error, StandardArgs("radiation_correction"));
  Check(error);
  if (radiation) radiation->SetInitialized(1);
  float** radiation_grid = radiation ? radiation->GetRadiationCorrection() : nullptr;

  evapotranspiration = kit->MakeEvapotranspiration(error, StandardArgs("evapotranspiration"));
  Check(error);
  if (evapotranspiration) evapotranspiration->SetRadiationCorrection(radiation_grid);

  snow = kit->MakeSnow(error, StandardArgs("snow_model"));
  Check(error);
  if (snow) snow->SetRadiationCorrection(radiation_grid);
  if (evapotranspiration) {
    evapotranspiration->SetSnowStorageSolid(snow ? snow->GetSnowStorageSolid() : nullptr);
    evapotranspiration->SetInitialized(1);
  }

  interception = kit->MakeInterception(error, StandardArgs("interception_model"));
  Check(error);
  siltingup = kit->MakeSiltingUp(error, StandardArgs("SiltingUpModel"));
  Check(error);

  substeps = defaults ? defaults->ReadSubsteps() : 1;

  {
    submodel_args a = StandardArgs("unsatzon_model");
    a.irrigation_entries = settings.irrigation_entries;
    a.substeps = substeps;
    soil = kit->MakeSoil(error, a);
    Check(error);
    if (soil) soil->UpdateMaxPumping();
  }

  if (evapotranspiration) evapotranspiration->ReadLakeModel(lake_section);
  if (evapotranspiration) evapotranspiration->ReadSunshine(SunshineReadFlag());
  if (defaults) defaults->CheckContinuedPhenology(SunshineReadFlag());
  if (defaults) defaults->ReadLanduseDay(SunshineReadFlag());
  if (snow) snow->ReadLakeModel(lake_section);

  {
    submodel_args a = StandardArgs("SurfaceRoutingModel");
    a.substeps = substeps;
    surfacerouting = kit->MakeSurfaceRouting(error, a);
    Check(error);
  }
  irrigation = kit->MakeIrrigation(error, SoilZoneArgs("irrigation"));
  Check(error);
  {
    submodel_args a = SoilZoneArgs("groundwater_flow");
    a.substeps = substeps;
    groundwater = kit->MakeGroundwater(error, a);
    Check(error);
  }

  if (evapotranspiration) evapotranspiration->SetSubsteps(substeps);
  if (soil) soil->SetGwModelActive(On(groundwater.get()) ? 1 : 0);

  InitSubmodelTracers();

  {
    submodel_args a = SoilZoneArgs("routing_model");
    a.irrigation_entries = nullptr;
    a.hour = settings.start_hour;
    a.day = settings.start_day;
    a.month = settings.start_month;
    a.year = settings.start_year;
    a.ntracers = ntracers;
    a.tracer_table = tracer_table;
    routing = kit->MakeRouting(error, a);
    Check(error);
  }

  Wire();
}

// The daily sunshine is a state of the vertical water balance: a run continued with the soil
// model reads it back with the soil's states; without the soil model, with the interception's
// or, without that, the snow's, the first that runs.
int ModellApplication::SunshineReadFlag() {
  for (submodel_port* model :
       {static_cast<submodel_port*>(soil.get()), static_cast<submodel_port*>(interception.get()),
        static_cast<submodel_port*>(snow.get())})
    if (On(model)) return model->ReadGrids();
  return 0;
}

// The sums of a grid carry over with the states of the sub-model that registered it, those
// of every other grid (interpolated, variable and standard grids, ...) with the daily sunshine.
int ModellApplication::SumStateReadFlag(const modelobject* owner) {
  for (submodel_port* model :
       {static_cast<submodel_port*>(snow.get()), static_cast<submodel_port*>(interception.get()),
        static_cast<submodel_port*>(siltingup.get()), static_cast<submodel_port*>(soil.get()),
        static_cast<submodel_port*>(surfacerouting.get()),
        static_cast<submodel_port*>(groundwater.get())})
    if (model && model->ModelObject() == owner) return model->ReadGrids();
  return SunshineReadFlag();
}

void ModellApplication::InitSubmodelTracers() {
  int error = 0;
  auto init = [&](submodel_port* model, bool mark) {
    if (!model) return;
    model->InitTracers(error, ntracers, tracer_table, statfiles.data(), statfile_registry_count);
    Check(error);
    if (mark) model->SetInitialized(1);
  };
  init(irrigation.get(), false);
  init(snow.get(), false);
  init(interception.get(), true);
  init(siltingup.get(), true);
  init(groundwater.get(), false);
  init(soil.get(), true);
  init(surfacerouting.get(), true);
}

void ModellApplication::Wire() {
  const bool surface_on = On(surfacerouting.get());
  if (surface_on) {
    surfacerouting->SetQBb(soil ? soil->GetQBb() : nullptr);
    surfacerouting->SetRecessionQD(soil ? soil->GetRecessionQD() : nullptr);
    surfacerouting->SetRecessionQI(soil ? soil->GetRecessionQI() : nullptr);
    surfacerouting->SetGlacierRunoff(soil ? soil->GetGlacierRunoff() : nullptr);
    if (soil) soil->SetSurfaceRoutingActive(1);
  }

  riverflow_table* riverflow = nullptr;
  if (On(routing.get())) {
    discharge_arrays* qg = surface_on ? surfacerouting->GetQg() : (soil ? soil->GetQg() : nullptr);
    routing->SetQg(qg);
    routing->SetGroundwaterLink(groundwater && groundwater->GetFlowControl() != 0, substeps);
    routing->InitRouting();
    routing->SetIrrigationDemand(irrigation ? irrigation->GetIrrigationDemand() : nullptr);
    riverflow = soil ? soil->GetRiverflowTable() : nullptr;
    if (groundwater) groundwater->SetRiverflowTable(riverflow);
    routing->SetRiverflowTable(soil ? soil->GetRiverflowTable() : nullptr);
    routing->SetStorageFileName(soil ? soil->GetStorageFileName() : nullptr,
                                soil ? soil->ReadGrids() : 0);
    routing->SetInitialized(1);
  }

  if (irrigation) {
    irrigation->SetRiverflowTable(soil ? soil->GetRiverflowTable() : nullptr);
    irrigation->SetQg(soil ? soil->GetQg() : nullptr);
    irrigation->LinkTracerStorage();
    irrigation->SetMaxIrrig(routing ? routing->GetMaxIrrig() : nullptr,
                            routing ? routing->GetMaxIrrigFromReservoirs() : nullptr);
    irrigation->SetRoutingTarget(routing ? routing->GetRoutingTarget() : nullptr);
    irrigation->SetAbfrel(routing ? routing->GetAbfrel() : nullptr);
    irrigation->SetInitialized(1);
  }
  if (groundwater) {
    groundwater->SetQg(soil ? soil->GetQg() : nullptr);
    groundwater->SetInitialized(1);
  }
  if (snow) {
    snow->SetQg(soil ? soil->GetQg() : nullptr, soil ? soil->Zones() : soil_zones{});
    snow->SetInitialized(1);
  }
  if (!snow || snow->GetFlowControl() == 0) {
    // Glacier grids without the snow model: nobody keeps a glacier share's water.
    for (submodel_port* p : std::initializer_list<submodel_port*>{
             interception.get(), siltingup.get(), soil.get(), surfacerouting.get()})
      if (p) p->IgnoreGlaciers();
  }
}

// ==== time loop ===========================================================================

int ModellApplication::run() {
  try {
    return Loop();
  } catch (int) {
    *diag << "FATAL: Exception in Modellapplication::run() caught!"
          << "[end-entry]";
    // The step under way is half done: no file a continued run starts from may hold it.
    end_writes.FailInsideStep();
    end_writes.Rethrow();  // the first failure, which the first FATAL entry names
    throw;
  } catch (const run_stopped&) {
    throw;  // before the step: the steps before it are complete
  } catch (...) {
    end_writes.FailInsideStep();
    throw;
  }
}

int ModellApplication::Loop() {
  EndAtLastData();
  for (;;) {
    if (end_of_run) {
      if (termination_requested == 0) return ctrl_c_state.load();
      // It came in the last step: the status says so, and so must the file.
      if (!sigterm_recorded)
        *diag << "WARNING: SIGTERM came in the last step of the run, at " << StepDateText()
              << ": the run ended with all grids and buffers written, exit code " << terminated_exit
              << "[end-entry]";
      return terminated_exit;
    }
    if (termination_requested != 0 && ctrl_c_state != cancelled) {
      EndAfterThisStep("stopped by SIGTERM", terminated_exit);
    } else if (ctrl_c_state == 1) {
      ServeCtrlC();
    }
    Step();
  }
}

// Data that end before the end date of the run: the last record is the end of the run
// for every object, so that the output of the whole run (sums, means, extremes, the last
// statistics rows) is written at the last step as at a regular end.
void ModellApplication::EndAtLastData() {
  const long end = calendar::DateStamp(settings.end_year, settings.end_month, settings.end_day,
                                       settings.end_hour);
  run_end_stamp = end;
  long date[4] = {};
  if (!LongestDataDate(date)) return;
  const long last = calendar::DateStamp(date[3], date[2], date[1], date[0]);
  run_end_stamp = std::min(last, end);
  NoteShortData(run_end_stamp);
  if (last >= end) return;
  *diag << "INFO: the meteorological data end on " << date[1] << "." << date[2] << "." << date[3]
        << " " << date[0] << ":00, before the end of [model_time]; the run ends there"
        << "[end-entry]";
  for (int i = 1; i <= meteo_count; ++i) meteo[i]->SetEndDate(date[3], date[2], date[1], date[0]);
  object_port* const in_order[] = {radiation.get(),   superposition.get(), evapotranspiration.get(),
                                   snow.get(),        interception.get(),  siltingup.get(),
                                   irrigation.get(),  soil.get(),          surfacerouting.get(),
                                   groundwater.get(), routing.get(),       defaults.get()};
  for (object_port* o : in_order) {
    if (o) o->SetEndDate(date[3], date[2], date[1], date[0]);
  }
}

// The last record's date (hour, day, month, year) of the variable whose data last longest;
// false without variables or when a last record is not known.
bool ModellApplication::LongestDataDate(long date[4]) {
  if (meteo_count < 1) return false;
  long last = -1;
  for (int i = 1; i <= meteo_count; ++i) {
    long h = 0, d = 0, m = 0, y = 0;
    if (!meteo[i]->LastDataDate(h, d, m, y)) return false;
    const long stamp = calendar::DateStamp(y, m, d, h);
    if (stamp > last) {
      last = stamp;
      date[0] = h, date[1] = d, date[2] = m, date[3] = y;
    }
  }
  return true;
}

// The dates under which a coupled run writes the dated copies of its totals, by the rules its
// steps follow (EndCouplingInterval): over its steps from the first record to the end of
// [model_time], or to the end of the data when they end sooner (EndAtLastData).
coupling_intervals::copy_dates ModellApplication::CouplingCopyDates() {
  if (!defaults || !defaults->IsCoupled()) return {};
  coupling_intervals::run_steps steps = StepsOfRun();
  long* const first = steps.first;
  if (meteo_count > 0) meteo[1]->GetActualDate(first[0], first[1], first[2], first[3]);
  long* const last = steps.last;
  last[0] = settings.end_hour, last[1] = settings.end_day;
  last[2] = settings.end_month, last[3] = settings.end_year;
  long data_end[4] = {};
  if (LongestDataDate(data_end) &&
      calendar::DateStamp(data_end[3], data_end[2], data_end[1], data_end[0]) <
          calendar::DateStamp(last[3], last[2], last[1], last[0]))
    std::copy(data_end, data_end + 4, last);
  return coupling_intervals::CopyDates(defaults->GetCouplingMode(), steps);
}

// The steps from the start of [model_time] on, with the step length the run works with.
coupling_intervals::run_steps ModellApplication::StepsOfRun() {
  coupling_intervals::run_steps steps;
  long* const first = steps.first;
  first[0] = settings.start_hour, first[1] = settings.start_day;
  first[2] = settings.start_month, first[3] = settings.start_year;
  steps.step_hours = StepMinutes() / minutes_per_hour;
  steps.to_step_end_hours = static_cast<long>(settings.min_to_int_end) / minutes_per_hour;
  return steps;
}

// Variables whose data end before those of another variable and before the end of the
// run: the run ends with their names once their last record is stepped.
void ModellApplication::NoteShortData(long run_end) {
  std::vector<long> stamps(static_cast<std::size_t>(meteo_count) + 1, 0);
  long first = run_end;
  for (int i = 1; i <= meteo_count; ++i) {
    long h = 0, d = 0, m = 0, y = 0;
    meteo[i]->LastDataDate(h, d, m, y);
    stamps[i] = calendar::DateStamp(y, m, d, h);
    first = std::min(first, stamps[i]);
  }
  if (first >= run_end) return;
  short_data_stamp = first;
  short_data_text.clear();
  for (int i = 1; i <= meteo_count; ++i) {
    if (stamps[i] != first) continue;
    long h = 0, d = 0, m = 0, y = 0;
    meteo[i]->LastDataDate(h, d, m, y);
    const meteointerpol* in = meteo[i]->Interpolator();
    short_data_text += (short_data_text.empty() ? "" : ", ") + meteo_names[i];
    if (in)
      short_data_text +=
          " (" + (in->method == 2 ? in->regression_file_name : in->station_file_name[0]) + ")";
    short_data_text += ": last record " + std::to_string(d) + "." + std::to_string(m) + "." +
                       std::to_string(y) + " " + std::to_string(h) + " h";
  }
}

void ModellApplication::ReadStepDate() {
  if (meteo_count > 0) {
    meteo[1]->GetActualDate(step_date[0], step_date[1], step_date[2], step_date[3]);
  } else {
    for (long& part : step_date) part = -9999;
  }
}

void ModellApplication::Step() {
  if (short_data_stamp >= 0 && last_step_stamp >= short_data_stamp)
    Fatal("the data of " + short_data_text +
              " end before those of the other variables and before the end of the run",
          meteo_err::step_date);
  ReadStepDate();
  const long h = step_date[0], d = step_date[1], m = step_date[2], y = step_date[3];

  // Coupling: the external model's grids at the start of an interval.
  if (defaults && defaults->IsCoupled()) BeginCouplingInterval();

  // Meteorological forcing.
  for (int i = 1; i <= meteo_count; ++i) {
    const int method = meteo[i]->Method();
    if (method == 10 || method == 11) meteo[i]->CalcEDR(0);
  }
  const int superposition_flow = superposition ? superposition->GetFlowControl() : 0;
  if (superposition_flow == 0 && precicorr) precicorr->CorrectStationData();
  for (int i = 1; i <= meteo_count; ++i) meteo[i]->Interpolate(h, d, m, y);
  if (superposition) superposition->TimeStep(h, d, m, y);
  if (superposition_flow != 0 && precicorr) precicorr->CorrectGrid();

  // Land-use parameters of the day, interpolated output, periodic grids.
  if (defaults) defaults->UpdateLanduseParameters(h, d, m, y, StepMinutes());
  for (int i = 1; i <= meteo_count; ++i) meteo[i]->WriteOutput();
  if (superposition) superposition->WriteOutput();
  if (defaults) defaults->UpdatePeriodicGrids(h, d, m, y);

  // Vertical fluxes, then the beginnings of the sub-stepped models.
  if (radiation) radiation->TimeStep(h, d, m, y);
  if (evapotranspiration) evapotranspiration->PotentialEvapotranspiration(h, d, m, y);
  if (irrigation) irrigation->TimeStep(h, d, m, y);
  if (irrigation && routing) routing->TakeIrrigationFromLakes(m);
  if (snow) snow->TimeStep(h, d, m, y);
  if (evapotranspiration) evapotranspiration->SnowEvaporation(h, d, m, y);
  if (snow) snow->EndTimeStep(h, d, m, y);
  if (interception) interception->TimeStep(h, d, m, y);
  if (siltingup) siltingup->TimeStep(h, d, m, y);
  if (soil) soil->BeginTimeStep(h, d, m, y);
  if (surfacerouting) surfacerouting->BeginTimeStep(h, d, m, y);
  if (evapotranspiration) evapotranspiration->BeginRealEvapotranspiration(h, d, m, y);
  if (groundwater) groundwater->BeginTimeStep(h, d, m, y);

  // Sub-steps: soil, surface routing, evapotranspiration hook, groundwater.
  const int k = soil ? soil->GetSubsteps() : 0;
  for (int s = 0; s < k; ++s) {
    soil->TimeStep(h, d, m, y);
    if (surfacerouting) surfacerouting->TimeStep(h, d, m, y);
    if (evapotranspiration) evapotranspiration->SubstepHook();
    if (groundwater) groundwater->TimeStep(h, d, m, y);
  }

  // Ends of the step, routing, variable grids.
  if (soil) soil->UpdateMaxPumping();
  if (soil) soil->EndTimeStep(h, d, m, y);
  if (surfacerouting) surfacerouting->EndTimeStep(h, d, m, y);
  if (evapotranspiration) evapotranspiration->EndRealEvapotranspiration(h, d, m, y);
  if (groundwater) groundwater->EndTimeStep(h, d, m, y);
  if (routing) routing->TimeStep(h, d, m, y);
  if (defaults) defaults->WriteVariableGrids(h, d, m, y);

  // Next records; the run ends when every input has reached the end of its data.
  for (int i = 1; i <= meteo_count; ++i) meteo[i]->ReadNextData();
  end_of_run = 1;
  for (int i = 1; i <= meteo_count; ++i) {
    if (!meteo[i]->EndOfData()) end_of_run = 0;
  }

  last_step_stamp = calendar::DateStamp(y, m, d, h);
  if (defaults && defaults->IsCoupled()) EndCouplingInterval();
  CommitStepFiles();
  // A write of the last step failed in a step the data do not end: the step is complete.
  if (!end_of_run) end_writes.Rethrow();
  // A kill or an abrupt exit later loses at most the next step's entries.
  diag->Flush();
}

// The step is complete: the files of the run's end that it wrote take their names. One that
// cannot is a file of the last step that cannot be written.
void ModellApplication::CommitStepFiles() {
  std::string path, reason;
  if (end_writes.Commit(path, reason)) return;
  run_end_writes::Attempt(
      true, [&] { Fatal(textio::WithReason("error writing " + path, reason), err::grid_write); });
}

// The step length handed to the daily land-use update: the evapotranspiration's interval, a
// day when that sub-model is off.
int ModellApplication::StepMinutes() {
  return On(evapotranspiration.get()) ? evapotranspiration->GetTimeStep() : minutes_per_day;
}

void ModellApplication::BeginCouplingInterval() {
  coupling_interval = defaults->GetCouplingMode();
  if (!coupling_intervals::Begins(coupling_interval, step_date, coupling_date)) return;
  try {
    WaitForFile(defaults->GetSemaphoreFile(), defaults->GetWaitInterval());
  } catch (int) {
    *diag << "FATAL: Exception in Modellapplication::WaitForFile() caught!"
          << "[end-entry]";
    throw;
  }
  for (int i = 0; i < 4; ++i) coupling_date[i] = step_date[i];
  defaults->ReadExternalGrids(step_date[3], step_date[2], step_date[1], step_date[0]);
  if (defaults->HasExternalGWTable() && soil) {
    soil->ApplyExternalGWTable(defaults->GetExternalTimestep());
  }
}

void ModellApplication::EndCouplingInterval() {
  if (meteo_count > 0) {
    meteo[1]->GetActualDate(step_date[0], step_date[1], step_date[2], step_date[3]);
  }
  coupling_interval = defaults->GetCouplingMode();
  const coupling_intervals::step_end end =
      coupling_intervals::EndOfStep(coupling_interval, coupling_date, step_date, end_of_run != 0);
  if (!end.ends) {
    defaults->AccumulateExternalOutput();
    return;
  }
  defaults->WriteExternalOutput(
      static_cast<int>(coupling_date[1]), static_cast<int>(coupling_date[2]),
      static_cast<int>(coupling_date[3]), end.day ? 1 : 0, end.month ? 1 : 0, end.year ? 1 : 0);
  WriteOutSemaphore(defaults->GetOutSemaphoreFile(), defaults->GetOutSemaphoreContent());
}

// One character from the answers, white space skipped: a digit gives its value, anything
// else 0, the end of the input no_answer.
int ModellApplication::ReadAnswer() {
  char c = 0;
  bool read = false;
  {
    // A SIGTERM must not wait for an answer that may never come (a console left alone): one
    // that comes before the read is armed is seen here, any later one ends the read.
    const sigterm_interrupts_reads interruptible(answers == &std::cin ? STDIN_FILENO : -1);
    if (termination_requested != 0) return no_answer;
    read = static_cast<bool>(*answers >> c);
  }
  if (!read) {
    answers->clear();
    return no_answer;
  }
  return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : 0;
}

void ModellApplication::ServeCtrlC() {
  ctrl_c_state = 0;
  *diag << "SKIP: \n\nCtrl-C: cancel the model? \n0 = no (continue)\n"
           "1 = cancel with next interval (writing all grids and buffers)\n"
           "2 = cancel now without saving buffers!\n3 = flush buffers and go on\n\n"
           "choose one of the above options: "
        << "[end-entry]";
  int answer = ReadAnswer();
  if (termination_requested != 0) {
    EndAfterThisStep("stopped by SIGTERM", terminated_exit);
    return;
  }
  // Nobody can answer (the input of a batch job): going on would drop the request unseen, so
  // the run ends as choice 1 ends it.
  const bool unanswered = answer == no_answer;
  if (unanswered) answer = 1;
  ctrl_c_state = answer;
  switch (answer) {
    case 1:
      EndAfterThisStep(unanswered ? "cancelled by Ctrl-C (the input has ended: choice 1)"
                                  : "cancelled by Ctrl-C (choice 1)",
                       cancelled);
      break;
    case 2:
      *diag << "WARNING: program manually killed by pressing Ctrl-C and selecting 2!"
            << "[end-entry]";
      diag->Close();
      std::exit(98);
    case 3:
      FlushAll();
      ctrl_c_state = 0;
      break;
    default:  // 0 and anything above 3 go on
      ctrl_c_state = 0;
      break;
  }
  ArmSigint();
}

// Called between steps: the next step is the last, and the end of the run follows in full.
// The file says why the run ends early (the Ctrl-C menu is a console entry only), and where a
// run that carries it on must start: the start of its [model_time].
void ModellApplication::EndAfterThisStep(const std::string& cause, int exit_value) {
  long previous[4];
  std::copy(step_date, step_date + 4, previous);
  const bool stepped = last_step_stamp >= 0;
  SetEndToActualDate();
  ctrl_c_state = cancelled;
  sigterm_recorded = exit_value == terminated_exit;
  // A stop in the step the run ends at anyway ends it as its end date does.
  stopped_early = meteo_count > 0 && calendar::DateStamp(step_date[3], step_date[2], step_date[1],
                                                         step_date[0]) < run_end_stamp;
  *diag << "WARNING: run " << cause << ": it ends after its next step, the step of "
        << StepDateText() << ", with all grids and buffers written, exit code " << exit_value;
  if (meteo_count > 0) {
    // The data's own step once one is done: without evapotranspiration the run's step
    // length is taken as a day, which an hourly record is not.
    coupling_intervals::run_steps steps = StepsOfRun();
    if (stepped) steps.step_hours = coupling_intervals::HoursBetween(previous, step_date);
    long next[4];
    coupling_intervals::StepAfter(steps, step_date, next);
    *diag << "; a run continuing it starts at " << DateText(next);
  }
  *diag << "[end-entry]";
}

std::string ModellApplication::DateText(const long date[4]) {
  return std::to_string(date[1]) + "." + std::to_string(date[2]) + "." + std::to_string(date[3]) +
         " " + std::to_string(date[0]) + " h";
}

std::string ModellApplication::StepDateText() const {
  return DateText(step_date);
}

void ModellApplication::SetEndToActualDate() {
  for (int i = 1; i <= meteo_count; ++i) meteo[i]->SetEndToActualDate();
  ReadStepDate();
  const long h = step_date[0], d = step_date[1], m = step_date[2], y = step_date[3];
  object_port* const in_order[] = {radiation.get(),   superposition.get(), evapotranspiration.get(),
                                   snow.get(),        interception.get(),  siltingup.get(),
                                   irrigation.get(),  soil.get(),          surfacerouting.get(),
                                   groundwater.get(), routing.get(),       defaults.get()};
  for (object_port* o : in_order) {
    if (o) o->SetEndDate(y, m, d, h);
  }
}

void ModellApplication::FlushAll() {
  for (int i = 1; i <= meteo_count; ++i) meteo[i]->FlushBuffers();
  submodel_port* const in_order[] = {superposition.get(), evapotranspiration.get(),
                                     snow.get(),          interception.get(),
                                     siltingup.get(),     irrigation.get(),
                                     soil.get(),          surfacerouting.get(),
                                     groundwater.get(),   routing.get()};
  for (submodel_port* s : in_order) {
    if (s) s->FlushBuffers();
  }
}

std::vector<std::atomic<int>*> ModellApplication::FpeFlags() const {
  const submodel_port* const in_order[] = {
      soil.get(),         radiation.get(),  evapotranspiration.get(), snow.get(),
      interception.get(), irrigation.get(), groundwater.get(),        routing.get()};
  std::vector<std::atomic<int>*> flags;
  for (const submodel_port* s : in_order) {
    flags.push_back(s ? const_cast<submodel_port*>(s)->FpeFlag() : nullptr);
  }
  return flags;
}

// ==== coupling wait =======================================================================

void ModellApplication::BusyWait(long ticks) {
  const std::clock_t start = std::clock();
  const double wanted = static_cast<double>(ticks) * CLOCKS_PER_SEC / 1000000.0;
  while (static_cast<double>(std::clock() - start) < wanted) {
  }
}

int ModellApplication::WaitForFile(const std::string& file_name, long wait_interval) {
  *diag << "waiting for external synchronisation file " << file_name << "...";
  for (;;) {
    if (std::FILE* f = std::fopen(file_name.c_str(), "r")) {
      std::fclose(f);
      *diag << "found it! "
            << "[end-entry]";
      return 1;
    }
    if (termination_requested != 0) StopWaiting("stopped by SIGTERM", terminated_exit);
    // Only a pending request brings the menu; a run being cancelled stays cancelled.
    if (ctrl_c_state == 1) {
      ctrl_c_state = 0;
      *diag << "SKIP: \n\nCtrl-C pressed while waiting for " << file_name
            << "\nCancel the model? \n0 = no (continue)\n2 = cancel now without saving buffers!"
               "\n\nchoose one of the above options: "
            << "[end-entry]";
      const int answer = ReadAnswer();
      if (termination_requested != 0) StopWaiting("stopped by SIGTERM", terminated_exit);
      if (answer == 2) {
        diag->Flush();
        std::_Exit(98);
      }
      if (answer == no_answer) {
        StopWaiting("cancelled by Ctrl-C (the input has ended)", cancelled);
      }
      ArmSigint();
    }
    BusyWait(wait_interval);
    ArmSigint();
  }
}

// The step needs the external model's grids, which may never come: the run ends before it.
void ModellApplication::StopWaiting(const std::string& cause, int exit_value) {
  *diag << " stopped"
        << "[end-entry]";
  *diag << "WARNING: run " << cause << " while waiting for the step of " << StepDateText()
        << ": that step is not computed, the statistics hold the steps before it, no grids of "
           "the end of the run are written, exit code "
        << exit_value << "[end-entry]";
  // The objects' release writes the rows, with those of the intervals under way.
  stopped_rows.emplace();
  throw run_stopped{exit_value};
}

void ModellApplication::WriteOutSemaphore(const std::string& target_name,
                                          const std::string& content) {
  PublishSemaphore(*diag, target_name, content);
}

// ==== end of the run ======================================================================

void ModellApplication::ClearMemory() {
  // A file that cannot be written ends the run with its code after the other files are
  // written.
  first_failure failure;
  if (stopped_early) stopped_rows.emplace();
  try {
    if (const int failed = end_writes.Code(); failed != 0) {
      *diag << "reached end of simulation; a file of the last step could not be written: the "
               "other files are written, then the run ends with code "
            << failed << "[end-entry]";
    } else {
      *diag << "reached end of simulation sucessfully"
            << "[end-entry]";
    }
    failure.Attempt([&] { end_writes.Rethrow(); });

    if (initialized == 1) {
      for (int i = 1; i <= meteo_count; ++i) {
        if (meteo[i]) failure.Attempt([&] { meteo[i]->FlushBuffers(); });
      }
      submodel_port* const flushed[] = {superposition.get(), evapotranspiration.get(),
                                        snow.get(),          interception.get(),
                                        irrigation.get(),    siltingup.get(),
                                        soil.get(),          surfacerouting.get(),
                                        groundwater.get(),   routing.get()};
      for (submodel_port* s : flushed) {
        if (s) failure.Attempt([&] { s->FlushBuffers(); });
      }
    } else {
      // A failed build writes none of the end files that depend on the marks.
      for (int i = 1; i < static_cast<int>(meteo.size()); ++i) {
        if (meteo[i]) meteo[i]->SetInitialized(0);
      }
      object_port* const unmarked[] = {superposition.get(), evapotranspiration.get(),
                                       snow.get(),          interception.get(),
                                       irrigation.get(),    surfacerouting.get(),
                                       soil.get(),          siltingup.get(),
                                       groundwater.get(),   routing.get(),
                                       radiation.get(),     precicorr.get(),
                                       tracers.get(),       defaults.get()};
      for (object_port* o : unmarked) {
        if (o) o->SetInitialized(0);
      }
    }

    for (int i = static_cast<int>(meteo.size()) - 1; i >= 1; --i) {
      if (meteo[i]) failure.Attempt([&] { meteo[i]->FreeMemory(); });
    }
    meteo_names.clear();

    submodel_port* const tracer_owners[] = {
        snow.get(),       interception.get(), siltingup.get(),    surfacerouting.get(),
        irrigation.get(), groundwater.get(),  superposition.get()};
    for (submodel_port* s : tracer_owners) {
      if (s) failure.Attempt([&] { s->FreeTracers(); });
    }

    // Routing writes its section of the storage-content file first, the soil model after.
    const int routing_on = On(routing.get()) ? 1 : 0;
    if (routing) failure.Attempt([&] { routing->FreeMemory(); });
    if (soil) failure.Attempt([&] { soil->FinishRun(routing_on); });

    object_port* const freed[] = {siltingup.get(),   surfacerouting.get(), interception.get(),
                                  irrigation.get(),  snow.get(),           evapotranspiration.get(),
                                  radiation.get(),   superposition.get(),  precicorr.get(),
                                  groundwater.get(), tracers.get(),        defaults.get()};
    for (object_port* o : freed) {
      if (o) failure.Attempt([&] { o->FreeMemory(); });
    }

    memory_grids.reset();
    compiled_name.clear();
    settings.output_list = nullptr;
    settings.output_list_count = 0;

    *diag << "o.k.\n"
          << "[end-entry]";
    *diag << "deleting modules..."
          << "[end-entry]";

    for (int i = static_cast<int>(meteo.size()) - 1; i >= 1; --i) meteo[i].reset();
    meteo.clear();
    meteo_count = 0;

    tracers.reset();
    routing.reset();
    groundwater.reset();
    irrigation.reset();
    siltingup.reset();
    surfacerouting.reset();
    soil.reset();
    interception.reset();
    snow.reset();
    evapotranspiration.reset();
    radiation.reset();
    superposition.reset();
    precicorr.reset();
    defaults.reset();

    statfiles.clear();
    failure.Rethrow();
  } catch (int) {
    *diag << "FATAL: Exception in Modellapplication::ClearMemory() caught!"
          << "[end-entry]";
    throw;
  }
}
