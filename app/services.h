// What the application calls in the objects of a run, one port per kind of object.
//
// The application builds, steps and ends a run only through these ports, in its fixed
// orders; a run_kit (app/run_kit.h) makes the objects behind them. A kind whose class
// is not part of this build has no object: the kit returns null, and the application
// skips every call to it (and passes null where its getters would have been asked).
// Dates are passed as (hour, day, month, year) unless a line says otherwise.
#pragma once

#include <atomic>
#include <string>

#include "control/defltuzr.h"
#include "framework/memory_grids.h"
#include "framework/modelobject.h"
#include "framework/tracer_info.h"
#include "framework/zonalstatistic.h"

// Arrays that one sub-model creates and another consumes; their layout belongs to the
// sub-models that make them.
struct discharge_arrays;   // Qg, QBb: runoff per tracer and subbasin
struct recession_array;    // kelsqd, kelsqi: per-subbasin recession constants
struct riverflow_table;    // river flow per subbasin, shared by soil, groundwater, routing
struct irrigation_demand;  // irrigation demand per subbasin
struct irrigation_limits;  // maxirrig, maxirrigFromReservoirs: water available for irrigation
struct routing_target;     // where the water of each subbasin goes
struct abfrel;             // area shares of the routed subbasins
struct soil_zones;         // the soil model's zone data (below)

// Operations shared by every object of a run.
class object_port {
 public:
  virtual ~object_port() = default;
  virtual void SetInitialized(int value) = 0;
  virtual void SetEndDate(long year, long month, long day, long hour) = 0;
  virtual void FreeMemory() = 0;
};

// Operations shared by the sub-models (teilmodellklasse and its derived classes).
class submodel_port : public object_port {
 public:
  virtual int GetFlowControl() = 0;
  virtual void InitTracers(int& error, int count, const tracer_info_entry* table,
                           statfile_entry* registry, int registry_count) = 0;
  virtual void FreeTracers() = 0;
  virtual void TimeStep(long hour, long day, long month, long year) = 0;
  virtual void FlushBuffers() = 0;
  // The arithmetic-fault flag that OnSigfpe arms; null when the class has none.
  virtual std::atomic<int>* FpeFlag() = 0;
  // Without the snow model no glacier storages exist: the whole cell is open to the rest.
  virtual void IgnoreGlaciers() {}
  virtual int ReadGrids() { return 0; }  // teilmodellklasse::readgrids
  // The model behind the port, which the grids it registered name as their owner; null
  // when there is none.
  virtual const modelobject* ModelObject() const { return nullptr; }
};

// The arguments every sub-model constructor takes (the standard list), in one record.
struct submodel_args {
  diagstream* diag = nullptr;
  statfile_entry* statfile_registry = nullptr;
  int statfile_capacity = 0;
  std::string section_name;
  std::string control_file_path;  // the compiled control file
  int progress_interval = 0;
  float latitude = 0, longitude = 0, reference_meridian = 0;
  float min_to_int_end = 0;  // [min]
  float xllcorner = 0, yllcorner = 0, cellsize = 0, nodata_value = 0;
  int output_list_count = 0;
  int* output_list = nullptr;
  memory_grid* memory_grids = nullptr;
  int* zone_index = nullptr;
  zone_record* zones = nullptr;
  row_extent* row_extents = nullptr;
  int nzones = 0;
  int max_zone_code = 0;
  int ncols = 0, nrows = 0;
  long hour = 0, day = 0, month = 0, year = 0;  // end date (start date for routing)
  float time_shift = 0;
  landuse_table_entry* landuse_entries = nullptr;
  soil_table_entry* soil_entries = nullptr;
  multilayer_landuse_entry* multilayer_landuse_entries = nullptr;
  unsigned char write_ascii_grids = 0;
  const char* input_dir = nullptr;
  const char* output_dir = nullptr;
  // Extras of single constructors.
  irrigation_table_entry* irrigation_entries = nullptr;  // soil, irrigation, groundwater
  int substeps = 1;                                      // soil, surface routing, groundwater
  region_record* region_records = nullptr;               // superposition
  int nregions = 0, max_region_code = 0;
  int* region_index = nullptr;
  int ntracers = 0;  // routing
  const tracer_info_entry* tracer_table = nullptr;
};

// The arguments of one meteorological interpolator.
struct meteo_args {
  diagstream* diag = nullptr;
  statfile_entry* statfile_registry = nullptr;
  int statfile_capacity = 0;
  std::string variable_name;
  std::string control_file_path;
  int progress_interval = 0;
  float min_to_int_end = 0;
  float xllcorner = 0, yllcorner = 0, cellsize = 0, nodata_value = 0;
  int output_list_count = 0;
  int* output_list = nullptr;
  memory_grid* memory_grids = nullptr;
  int grid_index = 0;  // the free registry entry for its result grid
  int* zone_index = nullptr;
  zone_record* zones = nullptr;
  row_extent* row_extents = nullptr;
  int nzones = 0, max_zone_code = 0;
  region_record* region_records = nullptr;
  int nregions = 0, max_region_code = 0;
  int* region_index = nullptr;
  int ncols = 0, nrows = 0;
  long start_hour = 0, start_day = 0, start_month = 0, start_year = 0;
  long end_hour = 0, end_day = 0, end_month = 0, end_year = 0;
  landuse_table_entry* landuse_entries = nullptr;
  multilayer_landuse_entry* multilayer_landuse_entries = nullptr;
  unsigned char write_ascii_grids = 0;
  const char* input_dir = nullptr;
  const char* output_dir = nullptr;
};

// -- control side --

class defaults_port : public object_port {
 public:
  virtual void InitStep(bool& done) = 0;
  virtual defaultini_settings GetSettings() = 0;
  virtual void CreateMPIRegions() = 0;
  virtual float GetMaxElevation() = 0;
  virtual int ReadSubsteps() = 0;
  virtual void ResolveCouplingNames(statfile_entry* registry, int count,
                                    const coupling_intervals::copy_dates& copies) = 0;
  virtual bool IsCoupled() = 0;
  virtual char GetCouplingMode() = 0;
  virtual std::string GetSemaphoreFile() = 0;
  virtual long GetWaitInterval() = 0;
  virtual void ReadExternalGrids(long year, long month, long day, long hour) = 0;
  virtual bool HasExternalGWTable() = 0;
  virtual int GetExternalTimestep() = 0;
  virtual void UpdateLanduseParameters(long hour, long day, long month, long year,
                                       int step_minutes) = 0;
  // Once the sub-models are built: read_flag 1 when the run reads the states of an earlier one
  // (the flag the daily sunshine is read with).
  virtual void CheckContinuedPhenology(int /*read_flag*/) {}
  // Set-up: the land-use values of the day under way that a continued run takes.
  virtual void ReadLanduseDay(int read_flag) = 0;
  virtual void UpdatePeriodicGrids(long hour, long day, long month, long year) = 0;
  virtual void WriteVariableGrids(long hour, long day, long month, long year) = 0;
  virtual void AccumulateExternalOutput() = 0;
  virtual void WriteExternalOutput(int day, int month, int year, int new_day, int new_month,
                                   int new_year) = 0;
  virtual std::string GetOutSemaphoreFile() = 0;
  virtual std::string GetOutSemaphoreContent() = 0;
};

// The tracer section; its count and table come out of the constructor.
class tracer_port : public object_port {};

// -- meteorological forcing --

class meteointerpol;

class meteo_port : public object_port {
 public:
  virtual void SetWarnings(int flag) = 0;
  virtual void SetMinToIntEndHours(float hours) = 0;
  virtual int Method() = 0;  // interpolation method 1..12
  virtual void GetActualDate(long& hour, long& day, long& month, long& year) = 0;
  virtual void CalcEDR(int mode) = 0;
  virtual void Interpolate(long hour, long day, long month, long year) = 0;
  virtual void WriteOutput() = 0;
  virtual void ReadNextData() = 0;
  virtual bool EndOfData() = 0;
  virtual void SetEndToActualDate() = 0;
  virtual void FlushBuffers() = 0;
  // Date of the last record of its input (hour, day, month, year); false when unknown.
  virtual bool LastDataDate(long& hour, long& day, long& month, long& year) = 0;
  // The interpolator behind the port, for the precipitation correction; null when there
  // is none.
  virtual meteointerpol* Interpolator() { return nullptr; }
};

class precicorr_port : public object_port {
 public:
  virtual void SetMaxElevation(double elevation) = 0;
  virtual void CorrectStationData() = 0;
  virtual void CorrectGrid() = 0;
};

class superposition_port : public submodel_port {
 public:
  virtual void WriteOutput() = 0;
};

class radiation_port : public submodel_port {
 public:
  virtual float** GetRadiationCorrection() = 0;
};

// -- snow, interception, evapotranspiration --

class evapotranspiration_port : public submodel_port {
 public:
  virtual int GetTimeStep() = 0;  // [min]
  virtual void SetSubsteps(int n) = 0;
  virtual void SetRadiationCorrection(float** grid) = 0;
  virtual void SetSnowStorageSolid(float** grid) = 0;
  virtual void ReadLakeModel(const std::string& section) = 0;
  // A continued run (read_flag 1: the soil model's, without it the interception's or the
  // snow model's) reads back the daily sunshine.
  virtual void ReadSunshine(int /*read_flag*/) {}
  virtual void PotentialEvapotranspiration(long hour, long day, long month, long year) = 0;
  virtual void SnowEvaporation(long hour, long day, long month, long year) = 0;
  virtual void BeginRealEvapotranspiration(long hour, long day, long month, long year) = 0;
  virtual void SubstepHook() = 0;
  virtual void EndRealEvapotranspiration(long hour, long day, long month, long year) = 0;
};

class snow_port : public submodel_port {
 public:
  virtual void SetRadiationCorrection(float** grid) = 0;
  virtual float** GetSnowStorageSolid() = 0;
  virtual void ReadLakeModel(const std::string& section) = 0;
  // After the snow evaporation: the stores' statistics and grids at the step's end.
  virtual void EndTimeStep(long hour, long day, long month, long year) = 0;
  // The glacier runoff goes to the soil subbasins its glaciers lie in, split by glacier area.
  virtual void SetQg(discharge_arrays* qg, const soil_zones& zones) = 0;
};

// Interception and silting-up need only the shared operations.
class interception_port : public submodel_port {};
class siltingup_port : public submodel_port {};

// -- soil water --

// The zone data of the soil model's own zone grid.
struct soil_zones {
  int* zone_index = nullptr;
  zone_record* zones = nullptr;
  int nzones = 0;
  int max_zone_code = 0;
  recession_array* glacier_inflow = nullptr;  // the snow model hands its glacier runoff here
};

class soil_port : public submodel_port {
 public:
  virtual soil_zones Zones() = 0;
  virtual int GetSubsteps() = 0;
  virtual void UpdateMaxPumping() = 0;
  virtual discharge_arrays* GetQg() = 0;
  virtual discharge_arrays* GetQBb() = 0;
  virtual recession_array* GetRecessionQD() = 0;
  virtual recession_array* GetRecessionQI() = 0;
  virtual recession_array* GetGlacierRunoff() { return nullptr; }  // inside Qg
  virtual riverflow_table* GetRiverflowTable() = 0;
  virtual const char* GetStorageFileName() = 0;
  virtual void SetGwModelActive(int active) = 0;
  virtual void SetSurfaceRoutingActive(int active) = 0;
  virtual void ApplyExternalGWTable(int minutes) = 0;
  virtual void BeginTimeStep(long hour, long day, long month, long year) = 0;
  virtual void EndTimeStep(long hour, long day, long month, long year) = 0;
  virtual void FinishRun(int routing_on) = 0;  // in place of FreeTracers and FreeMemory
};

class irrigation_port : public submodel_port {
 public:
  virtual void SetRiverflowTable(riverflow_table* table) = 0;
  virtual void SetQg(discharge_arrays* qg) = 0;
  virtual void LinkTracerStorage() = 0;
  virtual void SetMaxIrrig(irrigation_limits* maxirrig, irrigation_limits* from_reservoirs) = 0;
  virtual void SetRoutingTarget(routing_target* target) = 0;
  virtual void SetAbfrel(abfrel* shares) = 0;
  virtual irrigation_demand* GetIrrigationDemand() = 0;
};

// -- groundwater and overland flow --

class groundwater_port : public submodel_port {
 public:
  virtual void SetRiverflowTable(riverflow_table* table) = 0;
  virtual void SetQg(discharge_arrays* qg) = 0;
  virtual void BeginTimeStep(long hour, long day, long month, long year) = 0;
  virtual void EndTimeStep(long hour, long day, long month, long year) = 0;
};

class surfacerouting_port : public submodel_port {
 public:
  virtual void SetQBb(discharge_arrays* qbb) = 0;
  virtual void SetRecessionQD(recession_array* kelsqd) = 0;
  virtual void SetRecessionQI(recession_array* kelsqi) = 0;
  // Glacier runoff joins this Qg, as it joins the soil model's.
  virtual void SetGlacierRunoff(const recession_array*) {}
  virtual discharge_arrays* GetQg() = 0;
  virtual void BeginTimeStep(long hour, long day, long month, long year) = 0;
  virtual void EndTimeStep(long hour, long day, long month, long year) = 0;
};

// -- discharge routing --

class routing_port : public submodel_port {
 public:
  virtual void SetQg(discharge_arrays* qg) = 0;
  virtual void InitRouting() = 0;
  virtual void SetIrrigationDemand(irrigation_demand* demand) = 0;
  virtual void SetRiverflowTable(riverflow_table* table) = 0;
  virtual void SetStorageFileName(const char* file_name, int readgrids) = 0;
  // Lakes read "baseflow" in m/s with the groundwater model on, else in mm per sub-step.
  virtual void SetGroundwaterLink(bool, int) {}
  // Right after irrigation's step: lakes give irrigation its water before the soil works.
  virtual void TakeIrrigationFromLakes(long /*month*/) {}
  virtual irrigation_limits* GetMaxIrrig() = 0;
  virtual irrigation_limits* GetMaxIrrigFromReservoirs() = 0;
  virtual routing_target* GetRoutingTarget() = 0;
  virtual abfrel* GetAbfrel() = 0;
};
