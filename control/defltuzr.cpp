// Construction, the staged initialisation, the settings hand-over and the release.
#include "control/defltuzr.h"

#include <algorithm>
#include <cstdio>

#include "framework/calendar.h"

defaultini::defaultini(int& error, diagstream* diag, const std::string& control_file_name,
                       int table_format, memory_grid* memory_grids)
    : modelobject(diag, control_file_name, 0, nullptr, nullptr) {
  error = 0;
  try {
    *diag << "file "
          << "defltuzr"
          << ", compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    name = "defaults";
    this->table_format = table_format;
    this->memory_grids = memory_grids;
    // The one null element makes HasLanduseLayers true from construction on; step 13 empties the
    // list when the run has no land-use grid.
    landuse_layers.assign(1, nullptr);
  } catch (int code) {
    error = code;
  } catch (...) {
    error = err_unexpected;
  }
}

defaultini::~defaultini() {
  if (freed) return;
  DropControlFile();
  FreeCoupling();
  FreeLanduseTables();
  FreeSoilAndIrrigationTables();
  // Must come before the general release, which frees every grid with ncols columns and would not
  // match a partition grid wider than the raster.
  ReleasePartitionGrids();
  // ReleaseRegisteredGrids starts at entry 1, so it runs here only if this object registered the
  // zone grid and the elevation model itself.
  if (owns_base_grids) ReleaseRegisteredGrids();
}

void defaultini::OpenControlFile(const std::string& file_name, int code, const char* opening_word) {
  control_file = std::fopen(file_name.c_str(), "r");
  if (!control_file) Fatal(std::string(opening_word) + " " + file_name, code);
}

// Clears the handle before looking at the result: fclose gives up the stream even when it reports
// an error, so DropControlFile on the error path must find null and not close it a second time.
// With no file open it does nothing.
void defaultini::CloseControlFile(const std::string& file_name) {
  if (!control_file) return;
  const int rc = std::fclose(control_file);
  control_file = nullptr;
  if (rc != 0) Fatal("error closing " + file_name, err::control_file_close);
}

void defaultini::DropControlFile() {
  if (control_file) std::fclose(control_file);
  control_file = nullptr;
}

// The counter moves on before the step runs, so a step that threw is not repeated by another call.
// The first 23 calls run steps 0 to 22; the next one closes the control file, marks the object as
// initialised and sets done. done is never set to false here, so the caller has to start it that
// way.
void defaultini::InitStep(bool& done) {
  const int step = init_step++;
  if (step >= last_step) {
    CloseControlFile(control_file_path);
    SetInitialized(1);
    done = true;
    return;
  }
  try {
    RunStep(step);
  } catch (...) {
    // Steps hand the open file on to one another, so a failing step may leave it open; it is
    // closed before the caller gets the exception.
    DropControlFile();
    throw;
  }
}

// The cases build on fields left by earlier ones, so their numbers are an order of dependence.
// Steps 1 to 5 read from the one compiled copy that step 1 opens and step 5 closes. The grid steps
// follow, led by the zone grid because it sets the raster geometry the other grids share.
void defaultini::RunStep(int step) {
  switch (step) {
    case 0:
      compiled_name = CompileControlFile(control_file_path);
      ReadGlobalSections(compiled_name);
      min_to_int_end_hours = min_to_int_end / 60.0f;
      break;
    case 1:
      OpenControlFile(compiled_name, err::control_file_open, "error opening");
      ReadGridSections();
      break;
    case 2:
      ReadModelTime();
      end_stamp = calendar::DateStamp(end_year, end_month, end_day, end_hour);
      break;
    case 3:
      ReadMultilayerLanduse();
      ReadLanduseTable(table_format);
      break;
    case 4:
      ReadSoilTable(table_format);
      break;
    case 5:
      irrigation_present = 0;
      ReadIrrigationTable(table_format);
      ReadRadiationSwitch();
      CloseControlFile(compiled_name);
      break;
    case 6:
      zone_grid = nullptr;
      elevation = nullptr;
      root_depth.clear();
      vegetation_coverage.clear();
      leaf_area_index.clear();
      canopy_resistance.clear();
      interception_resistance.clear();
      roughness_length.clear();
      ReadZoneGrid();
      zone_grid = memory_grids[1].grid;
      break;
    case 7:
      ReadGridFiles();
      ReadVariableGrids();
      break;
    case 8: {
      const int index = FindGrid("RelCellArea");
      // The grid is optional: without it step 9 hands RankZones a null weight grid.
      rel_cell_area = index > 0 ? memory_grids[index].grid : nullptr;
      break;
    }
    case 9:
      RankZones(rel_cell_area);
      CutSoilZonesToBasin();
      WarnUnknownRiverLinks();
      break;
    case 10:
      SetupCellSizes();
      break;
    case 11:
      CreateCoordinateGrids();
      break;
    case 12:
      elevation = memory_grids[2].grid;
      max_elevation = GridMaximum(2);
      break;
    case 13: {
      // Comes before the layers are set up, because a single layer shares this very grid and so
      // sees the row numbers without a recoding of its own.
      CheckLanduseCodes(FindGrid("landuse"));
      const int index = FindGrid("landuse");
      landuse_found = index > 0;
      if (landuse_found) {
        if (multilayer_landuse_entries) {
          landuse_layer_count = BuildLanduseLayerGrids();
        } else {
          // Without a multilayer table both elements point to the same grid: [0] as the land-use
          // grid, [1] as its only layer. The entry is renamed below, so later code has to look it
          // up as "landuse1".
          landuse_layers.assign(2, memory_grids[index].grid);
          memory_grids[index].identifier = "landuse1";
          landuse_layer_count = 1;
        }
      } else {
        landuse_layers.clear();
      }
      break;
    }
    case 14:
      if (landuse_found) InitLanduseGrids(landuse_layer_count);
      break;
    case 15:
      if (irrigation_present) {
        CheckIrrigationCodes(FindGrid("irrigation_codes"));
      } else {
        // GetSettings copies this pointer, so the receiver gets null when step 5 found no
        // irrigation.
        irrigation_entries = nullptr;
      }
      break;
    case 16:
      CheckSoilCodes(FindGrid("soil_types"));
      break;
    case 17:  // nothing with the table format the application passes
      break;
    case 18:
      ComputeSlopeAspect();
      break;
    case 19:
      FindIceGrid();
      break;
    case 20:
      ReadRegionTransitionDistance();
      break;
    case 21:
      break;
    case 22:
      ReadExternalCoupling();
      break;
  }
}

defaultini_settings defaultini::GetSettings() {
  defaultini_settings s;
  s.compiled_name = compiled_name;
  s.progress_interval = progress_interval;
  s.meteo_warnings = meteo_warnings;
  s.discharge_unit = discharge_unit;
  s.min_to_int_end = min_to_int_end;
  s.meteo_count = meteo_count;
  s.latitude = latitude;
  s.longitude = longitude;
  s.reference_meridian = reference_meridian;
  s.time_shift = time_shift;
  s.meteo_names = meteo_names;
  s.output_list_count = output_list_count;
  s.output_list = output_list;
  s.registered_grid_count = registered_grid_count;
  s.zone_index = zone_index;
  s.zones = zones;
  s.row_extents = row_extents;
  s.nzones = nzones;
  s.max_zone_code = max_zone_code;
  // data() of an empty vector need not be null, so an empty table is turned into an explicit null
  // that the receiver can test. The same holds for region_index below.
  s.region_records = region_records.empty() ? nullptr : region_records.data();
  s.nregions = nregions;
  s.max_region_code = max_region_code;
  s.region_index = region_index.empty() ? nullptr : region_index.data();
  s.ncols = ncols;
  s.nrows = nrows;
  s.xllcorner = xllcorner;
  s.yllcorner = yllcorner;
  s.cellsize = cellsize;
  s.nodata_value = nodata_value;
  s.start_hour = start_hour;
  s.start_day = start_day;
  s.start_month = start_month;
  s.start_year = start_year;
  s.end_hour = end_hour;
  s.end_day = end_day;
  s.end_month = end_month;
  s.end_year = end_year;
  s.landuse_entries = landuse_entries;
  s.soil_entries = soil_entries;
  s.irrigation_entries = irrigation_entries;
  s.multilayer_landuse_entries = multilayer_landuse_entries;
  s.write_ascii_grids = write_ascii_grids;
  s.input_dir = input_dir;
  s.output_dir = output_dir;
  return s;
}

// Entries 1..registered_grid_count + 2: the zone grid, the elevation model, the standard
// grids and every grid this object registered. Their grids and stacks are made with the
// raster size.
void defaultini::ReleaseRegisteredGrids() {
  if (!memory_grids) return;
  // With 10 registered grids the loop ends at entry 12; the cap keeps the index inside the
  // registry.
  const int last = std::min(registered_grid_count + 2, registry_size - 1);
  for (int i = 1; i <= last; ++i) {
    memory_grid& e = memory_grids[i];
    if (e.grid) free_matrix(e.grid, 1, nrows, 1, ncols);
    if (e.saved_grid) free_matrix(e.saved_grid, 1, nrows, 1, ncols);
    if (e.stack) free_three_d_matrix(e.stack, 0, e.highest_layer, 1, nrows, ncols);
    e.grid = nullptr;
    e.saved_grid = nullptr;
    e.stack = nullptr;
    UnregisterGrid(i);
  }
  // With the count at 0 and the pointers cleared, a second call reaches only entries 1 and 2 and
  // finds no grid there to free.
  registered_grid_count = 0;
}

// The regular end of a run. Unlike the destructor it goes through FinishLanduseGrids, which still
// needs the registry's grids, so they are released only afterwards.
void defaultini::FreeMemory() {
  DropControlFile();
  if (coupling_mode != 0) FreeCoupling();
  FinishLanduseGrids();  // before the tables: the land uses' flags are written with the stacks
  FreeLanduseTables();
  FreeSoilAndIrrigationTables();
  landuse_layers.clear();
  variable_read_codes.clear();
  ReleasePartitionGrids();
  ReleaseRegisteredGrids();
  // This and the next two pointers borrowed registry grids that have just been freed.
  zone_grid = nullptr;
  elevation = nullptr;
  rel_cell_area = nullptr;
  // These three point into the vectors cleared right after, so pointer and table have to go
  // together. The directory names and the output list below follow the same pattern.
  row_extents = nullptr;
  zone_index = nullptr;
  zones = nullptr;
  row_extent_table.clear();
  zone_index_table.clear();
  zone_table.clear();
  region_index.clear();
  region_records.clear();
  input_dir = nullptr;
  output_dir = nullptr;
  input_dir_text.clear();
  output_dir_text.clear();
  output_list = nullptr;
  output_codes.clear();
  meteo_names.clear();
  freed = true;  // the registry may be gone before the object
  modelobject::FreeMemory();
}
