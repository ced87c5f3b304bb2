/*
 * The code decides which concrete objects a model run gets. The base kit answers every request
 * with null, so a kind without an override is absent from the run and not an error. The adapters
 * in the unnamed namespace each hold one concrete model object as a member and hand the port's
 * virtual calls on to it. The standard_kit functions at the end build those adapters and return
 * them as owning port pointers. A failed construction travels back through the error reference
 * beside the returned object, so a caller has to test error as well as the pointer.
 */
#include "app/run_kit.h"

#include "control/tracer.h"
#include "meteo/meteoint.h"

// -- run_kit: no class of the kind in this build --

std::unique_ptr<defaults_port> run_kit::MakeDefaults(int& error, diagstream*, const std::string&,
                                                     int, memory_grid*) {
  // Error is written even though nothing was built: a value left over from an earlier Make would
  // otherwise look like a failure of this one. Null together with 0 means the kind is absent, not
  // broken.
  error = 0;
  return nullptr;
}
std::unique_ptr<meteo_port> run_kit::MakeMeteo(int& error, const meteo_args&) {
  error = 0;
  return nullptr;
}
// Besides error nothing is written: ntracers and table keep the values the caller gave them, so
// they must hold usable defaults, such as 0 and null, before the call.
std::unique_ptr<tracer_port> run_kit::MakeTracers(int& error, diagstream*, const std::string&, int&,
                                                  const tracer_info_entry*&, unsigned char,
                                                  const char*, const char*) {
  error = 0;
  return nullptr;
}
// This signature has no error parameter, so null alone says that there is no such object.
std::unique_ptr<superposition_port> run_kit::MakeSuperposition(const submodel_args&) {
  return nullptr;
}
std::unique_ptr<precicorr_port> run_kit::MakePrecipitationCorrection(
    int& error, const submodel_args&, std::vector<meteo_port*>, const std::vector<std::string>&) {
  error = 0;
  return nullptr;
}
std::unique_ptr<radiation_port> run_kit::MakeRadiationCorrection(int& error, const submodel_args&) {
  error = 0;
  return nullptr;
}
std::unique_ptr<evapotranspiration_port> run_kit::MakeEvapotranspiration(int& error,
                                                                         const submodel_args&) {
  error = 0;
  return nullptr;
}
std::unique_ptr<snow_port> run_kit::MakeSnow(int& error, const submodel_args&) {
  error = 0;
  return nullptr;
}
std::unique_ptr<interception_port> run_kit::MakeInterception(int& error, const submodel_args&) {
  error = 0;
  return nullptr;
}
std::unique_ptr<siltingup_port> run_kit::MakeSiltingUp(int& error, const submodel_args&) {
  error = 0;
  return nullptr;
}
std::unique_ptr<soil_port> run_kit::MakeSoil(int& error, const submodel_args&) {
  error = 0;
  return nullptr;
}
std::unique_ptr<surfacerouting_port> run_kit::MakeSurfaceRouting(int& error, const submodel_args&) {
  error = 0;
  return nullptr;
}
std::unique_ptr<irrigation_port> run_kit::MakeIrrigation(int& error, const submodel_args&) {
  error = 0;
  return nullptr;
}
std::unique_ptr<groundwater_port> run_kit::MakeGroundwater(int& error, const submodel_args&) {
  error = 0;
  return nullptr;
}
std::unique_ptr<routing_port> run_kit::MakeRouting(int& error, const submodel_args&) {
  error = 0;
  return nullptr;
}

// -- standard_kit: adapters of the classes of this build --

namespace {

// Owns the defaultini by value, so both live and die together. FreeMemory only forwards the
// request; the object itself stays until the adapter is destroyed.
class defaults_adapter : public defaults_port {
 public:
  // The constructor of d writes error directly into the caller's variable. The adapter does not
  // look at it, so it exists as an object even when the code is not 0.
  defaults_adapter(int& error, diagstream* diag, const std::string& control_file, int table_format,
                   memory_grid* grids)
      : d(error, diag, control_file, table_format, grids) {}

  void SetInitialized(int value) override { d.SetInitialized(value); }
  // Dates run year, month, day, hour here and in ReadExternalGrids, but hour, day, month, year in
  // the landuse and grid calls below. All four are long, so the compiler accepts a swapped order
  // without complaint.
  void SetEndDate(long year, long month, long day, long hour) override {
    d.SetEndDate(year, month, day, hour);
  }
  void FreeMemory() override { d.FreeMemory(); }
  // The answer comes back through done, which is passed on as the same reference.
  void InitStep(bool& done) override { d.InitStep(done); }
  defaultini_settings GetSettings() override { return d.GetSettings(); }
  void CreateMPIRegions() override { d.CreateMPIRegions(); }
  float GetMaxElevation() override { return d.GetMaxElevation(); }
  int ReadSubsteps() override { return d.ReadSubsteps(); }
  void ResolveCouplingNames(statfile_entry* registry, int count,
                            const coupling_intervals::copy_dates& copies) override {
    d.ResolveCouplingNames(registry, count, copies);
  }
  bool IsCoupled() override { return d.IsCoupled(); }
  char GetCouplingMode() override { return d.GetCouplingMode(); }
  std::string GetSemaphoreFile() override { return d.GetSemaphoreFile(); }
  long GetWaitInterval() override { return d.GetWaitInterval(); }
  void ReadExternalGrids(long year, long month, long day, long hour) override {
    d.ReadExternalGrids(year, month, day, hour);
  }
  bool HasExternalGWTable() override { return d.HasExternalGWTable(); }
  int GetExternalTimestep() override { return d.GetExternalTimestep(); }
  void UpdateLanduseParameters(long hour, long day, long month, long year,
                               int step_minutes) override {
    d.UpdateLanduseParameters(hour, day, month, year, step_minutes);
  }
  void CheckContinuedPhenology(int read_flag) override { d.CheckContinuedPhenology(read_flag); }
  void ReadLanduseDay(int read_flag) override { d.ReadLanduseDay(read_flag); }
  void UpdatePeriodicGrids(long hour, long day, long month, long year) override {
    d.UpdatePeriodicGrids(hour, day, month, year);
  }
  void WriteVariableGrids(long hour, long day, long month, long year) override {
    d.WriteVariableGrids(hour, day, month, year);
  }
  void AccumulateExternalOutput() override { d.AccumulateExternalOutput(); }
  // The first three values are one date and the last three the new one, both as day, month, year
  // and without an hour.
  void WriteExternalOutput(int day, int month, int year, int new_day, int new_month,
                           int new_year) override {
    d.WriteExternalOutput(day, month, year, new_day, new_month, new_year);
  }
  std::string GetOutSemaphoreFile() override { return d.GetOutSemaphoreFile(); }
  std::string GetOutSemaphoreContent() override { return d.GetOutSemaphoreContent(); }

 private:
  defaultini d;
};

class meteo_adapter : public meteo_port {
 public:
  // Unpacks the argument struct into the positional constructor of meteointerpol. The order here
  // must follow that constructor; a field added to meteo_args has no effect until it is passed on
  // here. The start and end dates go in hour first, unlike in SetEndDate.
  meteo_adapter(int& error, const meteo_args& a)
      : m(error, a.diag, a.statfile_registry, a.statfile_capacity, a.variable_name,
          a.min_to_int_end, a.xllcorner, a.yllcorner, a.cellsize, a.nodata_value,
          a.control_file_path, a.progress_interval, a.output_list_count, a.output_list,
          a.memory_grids, a.grid_index, a.zone_index, a.zones, a.row_extents, a.nzones,
          a.max_zone_code, a.region_records, a.nregions, a.max_region_code, a.region_index, a.ncols,
          a.nrows, a.start_hour, a.start_day, a.start_month, a.start_year, a.end_hour, a.end_day,
          a.end_month, a.end_year, a.write_ascii_grids, a.input_dir, a.output_dir) {}

  void SetInitialized(int value) override { m.SetInitialized(value); }
  void SetEndDate(long year, long month, long day, long hour) override {
    m.SetEndDate(year, month, day, hour);
  }
  void FreeMemory() override { m.FreeMemory(); }
  void SetWarnings(int flag) override { m.SetWarnings(flag); }
  void SetMinToIntEndHours(float hours) override { m.SetMinToIntEndHours(hours); }
  // Reads a data member instead of calling a function, so it gives the value m holds at the time
  // of the call.
  int Method() override { return m.method; }
  void GetActualDate(long& hour, long& day, long& month, long& year) override {
    m.GetActualDate(hour, day, month, year);
  }
  void CalcEDR(int f) override { m.CalcEDR(f); }
  void Interpolate(long hour, long day, long month, long year) override {
    m.Interpolate(hour, day, month, year);
  }
  void WriteOutput() override { m.WriteOutput(); }
  void ReadNextData() override { m.ReadNextData(); }
  bool EndOfData() override { return m.EndOfData(); }
  void SetEndToActualDate() override { m.SetEndToActualDate(); }
  void FlushBuffers() override { m.FlushBuffers(); }
  // The date comes back through the four references, hour first; the bool is the result of the
  // inner call.
  bool LastDataDate(long& hour, long& day, long& month, long& year) override {
    return m.LastDataDate(hour, day, month, year);
  }
  // Lends the address of the member m. The pointer stays good while the adapter lives, also when
  // its unique_ptr is moved, and must not be deleted by the receiver.
  meteointerpol* Interpolator() override { return &m; }

 private:
  meteointerpol m;
};

class tracer_adapter : public tracer_port {
 public:
  // ntracers and table are references bound through to the constructor of t, which can thus set
  // the variables of the code that makes the adapter.
  tracer_adapter(int& error, diagstream* diag, const std::string& compiled_path, int& ntracers,
                 tracer_info_table& table, unsigned char write_ascii_grids, const char* input_dir,
                 const char* output_dir)
      : t(error, diag, compiled_path, ntracers, table, write_ascii_grids, input_dir, output_dir) {}

  void SetInitialized(int value) override { t.SetInitialized(value); }
  void SetEndDate(long year, long month, long day, long hour) override {
    t.SetEndDate(year, month, day, hour);
  }
  void FreeMemory() override { t.FreeMemory(); }

 private:
  // The table handed out by MakeTracers belongs to this object, so pointers to it must not be used
  // after the adapter is destroyed.
  tracer_ini_class t;
};

}  // namespace

// Returns the adapter whatever error says; the caller checks the code before using the object.
std::unique_ptr<defaults_port> standard_kit::MakeDefaults(int& error, diagstream* diag,
                                                          const std::string& control_file,
                                                          int table_format, memory_grid* grids) {
  return std::make_unique<defaults_adapter>(error, diag, control_file, table_format, grids);
}

std::unique_ptr<meteo_port> standard_kit::MakeMeteo(int& error, const meteo_args& args) {
  return std::make_unique<meteo_adapter>(error, args);
}

std::unique_ptr<tracer_port> standard_kit::MakeTracers(
    int& error, diagstream* diag, const std::string& compiled_path, int& ntracers,
    const tracer_info_entry*& table, unsigned char write_ascii_grids, const char* input_dir,
    const char* output_dir) {
  // The constructor takes a tracer_info_table by reference, so the result lands in this local
  // first and the caller's pointer stays untouched until success is known.
  tracer_info_table made = nullptr;
  auto t = std::make_unique<tracer_adapter>(error, diag, compiled_path, ntracers, made,
                                            write_ascii_grids, input_dir, output_dir);
  // With error 0 the caller's table points to the new entries; with a code such as 5 it keeps its
  // old value, while t is still returned. ntracers went to the constructor directly, without this
  // check.
  if (error == 0) table = made;
  return t;
}
