// The global part of a control file for one run: the preprocessor that writes the
// compiled copy, the staged initialisation (InitStep), the global sections, the base,
// standard and variable grids, zones, cell geometry, regions, parameter tables, land
// use and external coupling, the settings hand-over and the per-step operations the
// time loop calls.
//
// Source files by topic (all bodies of this class):
//   defltuzr.cpp           construction, InitStep, GetSettings, FreeMemory
//   defltuzr_preproc.cpp   CompileControlFile, SubstituteSymbols
//   defltuzr_sections.cpp  global sections, model time, substeps
//   defltuzr_grids.cpp     zone/elevation/standard/variable grids, periodic grids
//   defltuzr_zones.cpp     zone grid, zone ranking, row extents
//   defltuzr_geometry.cpp  cell sizes, coordinates, slope/aspect, glacier grid
//   defltuzr_regions.cpp   regression regions, region partition
//   defltuzr_tables.cpp    soil and irrigation tables
//   defltuzr_landuse.cpp   land-use and multilayer tables, the code grids of land use,
//                          soil and irrigation, vegetation-layer grids
//   defltuzr_landuse_grids.cpp  land-use parameter grids, daily update, phenology
//   defltuzr_coupling.cpp  external coupling
#pragma once

#include <string>
#include <vector>

#include "control/coupling_intervals.h"
#include "framework/modelobject.h"
#include "framework/output_files.h"

struct irrigation_table_entry;
struct statfile_entry;

// A regression region; record 0 stays zero.
struct region_record {
  int row = 0;            // mean row index, truncated
  int col = 0;            // mean column index, truncated
  double row_mean = 0;    // mean row index
  double col_mean = 0;    // mean column index
  double cell_count = 0;  // cells of the region [-]
};

// External coupling: a grid read from the external model at the start of an interval.
struct external_read_grid {
  std::string file_name;
  std::string identifier;  // internal registry identifier
  int fillcode = 0;
  int rename_code = 0;     // 1 rename with date, 0 delete, other keep
  float** grid = nullptr;  // bound registry grid, not owned
};

// External coupling: a grid written for the external model at the end of an interval.
struct external_write_grid {
  std::string file_name;
  std::string identifier;
  std::string write_code;         // "Sum", "Mean", "SumTotal...", other: current values
  float** grid = nullptr;         // bound registry grid, not owned
  float** accumulator = nullptr;  // owned; only for sums and means
};

// External coupling: a zone statistic written for the external model.
struct external_stat {
  std::string file_name;
  std::string identifier;  // searched in the series names of the statistics registry
  std::string write_code;
  statfile_entry* series = nullptr;  // bound series, not owned
};

// Error codes of the external coupling.
namespace coupling_err {
inline constexpr int section = 10, control_file_open = 21, read = 1001, file_move = 1002,
                     unknown_name = 1004;
}

// Everything the application takes over after the last InitStep. Pointers refer to
// data that defaultini keeps owning until its FreeMemory.
struct defaultini_settings {
  std::string compiled_name;
  int progress_interval = 0;  // [h]
  int meteo_warnings = 0;     // 0/1
  int discharge_unit = 0;     // 0 mm per subbasin, 1 m3/s
  float min_to_int_end = 0;   // [min]
  int meteo_count = 0;
  float latitude = 0, longitude = 0, reference_meridian = 0;  // [deg]
  float time_shift = 0;                                       // data time to local time [h]
  std::vector<std::string> meteo_names;                       // 1..meteo_count, [0] empty
  int output_list_count = 0;
  int* output_list = nullptr;  // codes 1..count, element 0 is 0; null when count <= 0
  int registered_grid_count = 0;
  int* zone_index = nullptr;
  zone_record* zones = nullptr;
  row_extent* row_extents = nullptr;
  int nzones = 0;
  int max_zone_code = 0;
  region_record* region_records = nullptr;
  int nregions = 0;
  int max_region_code = 0;
  int* region_index = nullptr;
  int ncols = 0, nrows = 0;
  float xllcorner = 0, yllcorner = 0, cellsize = 0, nodata_value = 0;
  long start_hour = 0, start_day = 0, start_month = 0, start_year = 0;
  long end_hour = 0, end_day = 0, end_month = 0, end_year = 0;
  landuse_table_entry* landuse_entries = nullptr;
  soil_table_entry* soil_entries = nullptr;
  irrigation_table_entry* irrigation_entries = nullptr;
  multilayer_landuse_entry* multilayer_landuse_entries = nullptr;
  unsigned char write_ascii_grids = 0;
  const char* input_dir = nullptr;   // null when not given
  const char* output_dir = nullptr;  // null when not given
};

// Error code of a constructor failure that is not an integer code.
inline constexpr int err_unexpected = 103;

class defaultini : public modelobject {
 public:
  static constexpr int last_step = 23;  // InitStep reports done at this step
  static constexpr int max_region_count = 30;
  // In the output directory, read from the input directory.
  static constexpr char landuse_day_file[] = "LanduseDay_End.txt";

  // Never throws: an integer code of the construction goes to error (0 = success),
  // any other exception gives err_unexpected.
  defaultini(int& error, diagstream* diag, const std::string& control_file_name, int table_format,
             memory_grid* memory_grids);
  // Releases what a failed build or a failed run left (tables, grids, accumulators)
  // without writing anything; nothing after FreeMemory.
  ~defaultini() override;

  // -- staged initialisation, settings, release --------------------------------------
  // One step per call, in a fixed order; done becomes true at the last step.
  void InitStep(bool& done);
  defaultini_settings GetSettings();
  void FreeMemory() override;

  // -- preprocessor (defltuzr_preproc.cpp) ----------------------------------------------
  struct symbol {
    std::string name;   // with its "$"
    std::string value;  // after its own substitution
  };
  // Writes source + ".$$$" and returns its name; control_file_path becomes that name.
  std::string CompileControlFile(const std::string& source);
  // A line (left as it is when it holds "$set") or a definition value.
  enum class text_kind { line, value };
  // One line with a blank in front (or a definition value): comment cut, symbols of
  // symbols[0..count-1] substituted, "//" removed. Undefined symbol: code 17. defined names
  // the symbol whose value this is.
  std::string& SubstituteSymbols(std::string& line, int line_number,
                                 const std::vector<symbol>& symbols, size_t count,
                                 text_kind kind = text_kind::line, const std::string& defined = "");
  // The compiled copy would pass its size bound at this line: code 17.
  [[noreturn]] void TooLarge(int line_number);

  // -- global sections (defltuzr_sections.cpp) ------------------------------------------
  void ReadGlobalSections(const std::string& compiled);
  void ReadModelTime();  // from the open control_file
  int ReadSubsteps();

  // -- grids (defltuzr_grids.cpp) -------------------------------------------------------
  virtual void ReadGridSections();  // step 1, control_file open
  virtual void ReadGridFiles();     // step 7: elevation model and standard grid files
  virtual int ReadVariableGrids();  // step 7, after the files
  // Step 9, after the zones are ranked: the cells of "zonegrid_soilmodel" outside the basin
  // of the zone grid become nodata, so that every model reading the soil's subbasins sees
  // the basin's cells alone.
  void CutSoilZonesToBasin();
  // Step 9, after the cut: a WARNING per code of the grid "river_links" that names no
  // subbasin of the soil model (whose subbasins the river links name), or of the zone grid
  // without "zonegrid_soilmodel".
  void WarnUnknownRiverLinks();
  virtual float GridMaximum(int index);  // step 12
  float GetMaxElevation() const { return max_elevation; }
  void UpdatePeriodicGrids(long hour, long day, long month, long year);
  void WriteVariableGrids(long hour, long day, long month, long year);
  void FillFromNeighbours(int row, int col, float** grid);
  // A zeroed grid of the raster (cols columns when given) registered under the identifier
  // in the first free entry with write code 0, owned here; no free entry: no_free_text, 12.
  int CreateGrid(const std::string& identifier, const std::string& file_name,
                 const std::string& no_free_text, int cols = 0);
  // A created grid, under its file name, claimed for the run as what it holds (name.what),
  // made from name.from.
  void WriteGridOnce(int index, const derived_name& name);

  // -- zones (defltuzr_zones.cpp) -------------------------------------------------------
  virtual void ReadZoneGrid();                  // step 6: raster geometry and entry 1
  virtual void RankZones(float** weight_grid);  // step 9

  // -- cell geometry (defltuzr_geometry.cpp) --------------------------------------------
  // Step 5, control_file open: the switches of the radiation correction and of the soil
  // model, the readers of the slope.
  virtual void ReadRadiationSwitch();
  virtual void SetupCellSizes();         // step 10
  virtual void CreateCoordinateGrids();  // step 11
  virtual void ComputeSlopeAspect();     // step 18
  virtual void FindIceGrid();            // step 19

  // -- regions (defltuzr_regions.cpp) ---------------------------------------------------
  virtual void ReadRegionTransitionDistance();  // step 20
  void RankRegions(int index);
  void ComputeRegionWeights();
  void CreateMPIRegions();       // called by the application after GetSettings
  void ReleasePartitionGrids();  // "MPIHelper" is wider than the raster

  // -- soil and irrigation tables (defltuzr_tables.cpp; code grids defltuzr_landuse.cpp) --
  virtual void ReadSoilTable(int table_format);        // step 4
  virtual void ReadIrrigationTable(int table_format);  // step 5
  [[noreturn]] void ReportIrrigationRuleError(int rule);
  virtual void CheckIrrigationCodes(int entry);  // step 15
  virtual void CheckSoilCodes(int entry);        // step 16
  virtual void FreeSoilAndIrrigationTables();

  // -- land use (defltuzr_landuse.cpp) --------------------------------------------------
  virtual void ReadMultilayerLanduse();             // step 3
  virtual void ReadLanduseTable(int table_format);  // step 3
  virtual void CheckLanduseCodes(int entry);        // step 13
  virtual int BuildLanduseLayerGrids();             // step 13; returns the layer count
  virtual void FreeLanduseTables();                 // multilayer and land-use tables

  // -- land-use parameter grids (defltuzr_landuse_grids.cpp) ----------------------------
  virtual void InitLanduseGrids(int layer_count);  // step 14
  void UpdateLanduseParameters(long hour, long day, long month, long year, int step_minutes);
  void UpdateDynamicPhenology(int julian_day, int layer_count);
  void RequireStateStack(const std::string& identifier, int index, int highest_layer);
  // How a phenology stack given in the control file got its layers.
  enum class given_stack { taken, built, read };
  given_stack TakeGivenStack(const std::string& identifier, int index, int highest_layer);
  void RestoreMovingAverage();  // the average and its day count from a history read back
  // "<identifier>_End", the stack as the run leaves it, claimed for the run's end: the
  // fixpoint days of vegetation layer `layer`, or with layer 0 the temperature history.
  void ClaimEndCopy(const std::string& identifier, int layer, const std::string& what);
  void WriteEndCopies();
  // Whether each land use of DynamicPhenology_1, _2 and _4 still follows the forcing of
  // DynamicPhenology_1, a text file beside the history's end copy: written with it, read back
  // beside a history read from its file.
  void WriteForcingState();
  void ReadForcingState(const std::string& history_file);
  // A run that reads the states of an earlier run (read_flag 1, the flag the daily sunshine is
  // read with) is told once which of the phenology's stacks it starts anew, with the lines
  // that read them back.
  void CheckContinuedPhenology(int read_flag);
  // A stack of layers 0..highest, each a raster grid ([layer][row][col]), into a stack file.
  void WriteLayerStack(const std::string& file_name, float*** layers, int highest);
  void FillStartTimes(int layer);        // per-cell fixpoint days at the start of the run
  void InitialLanduseValues(int layer);  // parameter grids of a layer for the start date
  void WriteStartGrid(const std::string& grid_name, float** grid);  // claimed, then written
  void DailyLanduseValues(long day, long month, long year, int layer_count);
  virtual void FinishLanduseGrids();  // end of run: the "_End" stacks, per-layer arrays
  bool HasLanduseLayers() const { return !landuse_layers.empty(); }

  // -- the land-use values of the day under way (defltuzr_landuse_day.cpp) -------------
  // A step may change a value of its day after the day's first step computed it (the snow
  // model lowers the root depth of layer 1 to the thaw depth): a run continued inside a day
  // takes the values the run it continues held at its end, not fresh ones.
  void ClaimLanduseDay();  // set-up: the file the run's last step writes
  // The run's last step: the values held and their day, into landuse_day_file.
  void WriteLanduseDayAtRunEnd();
  void WriteLanduseDay();
  // Set-up, after the sub-models are built: the file of the run continued, with read flag 1.
  void ReadLanduseDay(int read_flag);
  // The run's first step, after its day's values are computed: the values read, when the step
  // begins inside the day they belong to.
  void TakeLanduseDay(long step_end_hours, int step_minutes, long own_day);

  // -- external coupling (defltuzr_coupling.cpp) ----------------------------------------
  virtual void ReadExternalCoupling();  // step 22, leaves control_file open
  // Binds the names to grids and statistics series and claims the files the coupling writes;
  // copies: the dates under which the run writes the dated copies of its totals.
  void ResolveCouplingNames(statfile_entry* registry, int count,
                            const coupling_intervals::copy_dates& copies);
  void ReadExternalGrids(long year, long month, long day, long hour);
  void AccumulateExternalOutput();
  void WriteExternalOutput(int day, int month, int year, int end_of_day, int end_of_month,
                           int end_of_year);
  virtual void FreeCoupling();
  bool IsCoupled() const { return coupling_mode == 1; }
  bool HasExternalGWTable() const;
  // Whether a registry entry of this object was filled from a file: a standard grid, or a
  // variable grid with read flag 1.
  bool ReadFromFile(int index) const;
  const std::string& GetSemaphoreFile() const { return semaphore_file; }
  const std::string& GetOutSemaphoreFile() const { return out_semaphore_file; }
  const std::string& GetOutSemaphoreContent() const { return out_semaphore_content; }
  long GetWaitInterval() const { return coupling_wait_interval; }
  char GetCouplingMode() const { return coupling_interval; }
  int GetExternalTimestep() const { return external_timestep; }

  // -- state ---------------------------------------------------------------------------
  int init_step = 0;
  int table_format = 0;
  std::string compiled_name;

  // Global sections.
  int meteo_warnings = 0;
  int discharge_unit = 0;
  int meteo_count = 0;
  float latitude = 0, longitude = 0, reference_meridian = 0;  // [deg]
  float time_shift = 0;                                       // [h]
  std::vector<std::string> meteo_names;                       // 1..meteo_count, [0] empty
  std::vector<int> output_codes;                              // backs modelobject::output_list
  std::string input_dir_text, output_dir_text;                // back input_dir and output_dir
  int substeps = 1;
  bool freed = false;            // FreeMemory has run
  bool owns_base_grids = false;  // entries 1 and 2 were registered by this object

  // Grids.
  int registered_grid_count = 0;  // entries after 2 that this object owns
  int standard_grid_count = 0;    // entries 3.. of [standard_grids]
  int variable_grid_count = 0;
  int first_variable_grid = 0;
  std::vector<int> variable_read_codes;  // 1..variable_grid_count
  float** zone_grid = nullptr;           // entry 1
  float** elevation = nullptr;           // entry 2
  float max_elevation = 0;               // [m]

  // Zones; modelobject::zones, zone_index and row_extents point into these.
  std::vector<zone_record> zone_table;
  std::vector<int> zone_index_table;
  std::vector<row_extent> row_extent_table;

  // Cell geometry.
  int radiation_switch = 0;
  int soil_switch = 0;  // the soil model's flow control: it needs "slope_angle"
  float** cell_size_x = nullptr;
  float** cell_size_y = nullptr;
  float** coord_x = nullptr;
  float** coord_y = nullptr;
  float** slope_angle = nullptr;   // [deg]
  float** slope_aspect = nullptr;  // [deg] clockwise from north
  int cell_size_x_index = 0, cell_size_y_index = 0, rel_cell_area_index = 0;
  int coord_x_index = 0, coord_y_index = 0, slope_angle_index = 0, slope_aspect_index = 0;
  int cell_size_x_given = 0, cell_size_y_given = 0;

  // Regions.
  double transition_distance = 0;  // coordinate units
  int nregions = 0;
  int max_regions = max_region_count;
  int max_region_code = 0;
  std::vector<int> region_index;              // 0..max_region_code
  std::vector<region_record> region_records;  // 0..nregions
  float** regression_regions[4] = {};         // [1..3]
  float** regression_weights[4] = {};         // [1..3]
  int regression_regions_index[4] = {};
  int regression_weights_index[4] = {};
  float** mpi_halo = nullptr;
  int mpi_regions_index = 0, mpi_helper_index = 0, mpi_halo_index = 0;

  // Parameter tables (land use, soil and multilayer land use live in modelobject).
  irrigation_table_entry* irrigation_entries = nullptr;  // entry 0 holds the count
  int irrigation_present = 0;

  // Land-use layers and parameter grids.
  std::vector<float**>
      landuse_layers;  // [0] the land-use grid, [1..n] the layers; empty: no land use
  int landuse_layer_count = 0;
  bool landuse_found = false;  // step 13 found a land-use grid
  bool dynamic_phenology = false;
  bool multiple_start_times = false;
  int max_fixpoint_count = 0;
  int temperature_days = 0;  // days in the moving average, 0..7
  // Hour (since the calendar epoch) of the last step that ended a day, or of the first
  // step; -1 before the first step.
  long day_end_mark_hours = -1;
  // Day (since the calendar epoch) whose land-use values the grids hold for the steps; -1
  // before the first step.
  long values_day = -1;
  // Per-layer grids [1..n], borrowed from the registry.
  std::vector<float**> root_depth, vegetation_coverage, leaf_area_index, canopy_resistance,
      interception_resistance, roughness_length, vegetation_start, vegetation_stop,
      vegetation_duration;
  std::vector<float**> forcing_sum, pheno_start, chilling_sum, forcing_threshold;
  std::vector<float***> multiple_start_stacks;
  float** albedo = nullptr;
  bool albedo_read = false;  // the albedo came from a file: its values are the start state
  float** evaporation_resistance = nullptr;
  float** temperature_avg = nullptr;
  float** leaf_fall_start = nullptr;
  float** temperature_movavg7 = nullptr;
  float*** temperature_history = nullptr;  // 8-layer stack of TemperatureMOVAVG7
  float** temperature = nullptr;
  float** mean_theta_root_zone = nullptr;
  // Registry indices of the created grids (per-layer grids: that of the last layer).
  int root_depth_index = 0, vegetation_coverage_index = 0, leaf_area_index_index = 0,
      canopy_resistance_index = 0, interception_resistance_index = 0, roughness_length_index = 0,
      vegetation_start_index = 0, vegetation_stop_index = 0, vegetation_duration_index = 0,
      evaporation_resistance_index = 0, temperature_avg_index = 0, leaf_fall_start_index = 0,
      temperature_movavg7_index = 0, forcing_sum_index = 0, pheno_start_index = 0,
      chilling_sum_index = 0, forcing_threshold_index = 0, multiple_start_index = 0;
  // The phenology stacks written at the run's end (identifiers), and the registry entries of
  // the control file's grids that hold a stack of the phenology's.
  struct end_copy {
    std::string identifier;
    int layer;  // of the fixpoint days; 0: the temperature history
  };
  std::vector<end_copy> end_copies;
  std::vector<int> attached_stacks;
  // The phenology's stacks this run starts as a run of its own, not read from a file.
  std::vector<std::string> stacks_started_anew;
  // The land-use values of the day under way that a continued run read at set-up, until its
  // first step takes them.
  struct held_day {
    enum class source { none, missing, read } from = source::none;
    long day = -1;                   // since the calendar epoch
    bool under_way = false;          // the run that wrote them ended inside that day
    float nodata = 0;                // the file's
    std::vector<float> root_depth1;  // [m], row by row from row 1
  };
  held_day landuse_day;

  // External coupling.
  int coupling_mode = 0;
  std::string semaphore_file;
  long coupling_wait_interval = 100;  // clock ticks between polls
  char coupling_interval = 'I';       // I, H, D, M or Y
  int external_timestep = 0;          // [min]
  std::vector<external_read_grid> external_read_grids;
  std::vector<external_write_grid> external_write_grids;
  std::vector<external_stat> external_stats;
  std::string out_semaphore_file;
  std::string out_semaphore_content;
  int coupling_steps = 0;

 private:
  void RunStep(int step);
  void OpenControlFile(const std::string& file_name, int code, const char* opening_word);
  void CloseControlFile(const std::string& file_name);
  void DropControlFile();  // closes an open control file without a check (error paths)
  void ReleaseRegisteredGrids();
  long Cells() const;  // of the raster
  void RestartAccumulator(float** accumulator);
  void AddToAccumulator(float** accumulator, float** grid);
  void WriteExternalStat(external_stat& stat);
  // The grids, their dated copies, the statistics and the semaphore written for the external
  // model, for the run (output_files.h).
  void ClaimCouplingOutputs(const coupling_intervals::copy_dates& copies);
};
