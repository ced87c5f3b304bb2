// Interpolator set-up: construction, the variable's section, the statistics file, the
// small operations of the application and the release.
// Station files: meteoint_stations.cpp; the step: meteoint_step.cpp; inverse-distance
// weighting and station geometry: meteoint_idw.cpp.
#include "meteo/meteoint.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <exception>

#include "framework/calendar.h"
#include "framework/output_files.h"
#include "framework/textio.h"

namespace {

// -- constants --

constexpr double rad_per_deg = 0.017453292519944444;
constexpr long block_bytes = 262143;  // read-ahead block of a station file [bytes]
// PrepareStationBlock estimates the size of a station record as 32 bytes for its date plus 4 bytes
// per value, and divides the block size by that sum.
constexpr long record_date_bytes = 32;
constexpr long record_value_bytes = 4;
constexpr int statistics_precision = 3;  // decimals of the statistics rows
constexpr char additional_columns_key[] = "AdditionalColumns=";
// 1L << 24 is 16777216, a bound that still fits an int when ReadStationFileLine casts the clamped
// column count.
constexpr long max_additional_columns = 1L << 24;

constexpr char method_label[] =
    "1 [idw], 2 [regress], [3] [idw+regr], 4 [thiessen] 5 [bilinear] 6 [BIGRES] 7 [bicubic "
    "spline] 8 [SPLINERES] 9 [ReadGrid] 10 [EDR from station data] 11 [IDW + EDR from station "
    "data] 12 [Thiessen combines with elevation gradient] for ";

// printf into a string of whatever length the result needs.
__attribute__((format(printf, 1, 2))) std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf consumes args while it measures, so the second pass needs its own copy,
  // taken before args is used.
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // vsnprintf returns the length without the terminator, or a negative number on a format error,
  // which gives an empty string here. The second call is told size() + 1 so that the last
  // character is not cut off.
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

}  // namespace

// -- construction --

meteointerpol::meteointerpol(
    int& error, diagstream* diag, statfile_entry* statfile_registry, int statfile_registry_size,
    const std::string& variable_name, float min_to_int_end, float xllcorner, float yllcorner,
    float cellsize, float nodata_value, const std::string& control_file_path, int progress_interval,
    int output_list_count, int* output_list, memory_grid* memory_grids, int grid_index,
    int* zone_index, zone_record* zones, row_extent* row_extents, int nzones, int max_zone_code,
    region_record* region_records, int nregions, int max_region_code, int* region_index, int ncols,
    int nrows, long start_hour, long start_day, long start_month, long start_year, long end_hour,
    long end_day, long end_month, long end_year, unsigned char write_ascii_grids,
    const char* input_dir, const char* output_dir)
    : modelobject(diag, control_file_path, write_ascii_grids, input_dir, output_dir) {
  // Set-up failures reach the caller twice: as the code in error and as a thrown int. The whole
  // body stands inside the try so that the handlers below can release a half-built object.
  error = 0;
  try {
    *diag << "file meteoint, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    name = variable_name;
    *diag << "DEBUG: initializing interpolator for " << name << "[end-entry]";

    // The pointers taken over from here on are borrowed. Among the grids, Release frees the result
    // grid, the scenario grid and the rotated coordinates, and leaves the zone, elevation and
    // other registry grids alone.
    this->memory_grids = memory_grids;
    this->grid_index = grid_index;
    this->progress_interval = progress_interval;
    this->min_to_int_end = min_to_int_end;
    this->output_list_count = output_list_count;
    this->output_list = output_list;
    // Entry 0 of the output list carries the count itself.
    if (output_list) output_list[0] = output_list_count;
    this->statfile_registry = statfile_registry;
    this->statfile_registry_size = statfile_registry_size;
    // Zones and elevation are taken from the fixed registry entries 1 and 2, whereas the cell area
    // and the coordinates below are looked up by name.
    zone_grid = memory_grids[1].grid;
    elevation_grid = memory_grids[2].grid;
    this->zone_index = zone_index;
    this->zones = zones;
    this->row_extents = row_extents;
    this->nzones = nzones;
    this->max_zone_code = max_zone_code;
    this->region_records = region_records;
    this->nregions = nregions;
    this->max_region_code = max_region_code;
    this->region_index = region_index;
    this->ncols = ncols;
    this->nrows = nrows;
    this->xllcorner = xllcorner;
    this->yllcorner = yllcorner;
    this->cellsize = cellsize;
    this->nodata_value = nodata_value;
    this->start_hour = start_hour;
    this->start_day = start_day;
    this->start_month = start_month;
    this->start_year = start_year;
    this->end_hour = end_hour;
    this->end_day = end_day;
    this->end_month = end_month;
    this->end_year = end_year;
    end_stamp = calendar::DateStamp(end_year, end_month, end_day, end_hour);

    if (FindGrid("RelCellArea") == 0)
      Fatal("\n" + std::string(59, '-') +
                "\nPylor-Zelk no longer works without a RelCellArea-Grid.\n"
                "If this message appears, then something is wrong with the code,\n"
                "so please contact the author.\n" +
                std::string(59, '-') + "\n\n",
            meteo_err::rel_cell_area);
    rel_cell_area = memory_grids[RequireGrid("RelCellArea")].grid;
    cell_x = memory_grids[RequireGrid("CoordX")].grid;
    cell_y = memory_grids[RequireGrid("CoordY")].grid;
    // Until a rotation makes grids of its own, the rotated coordinates are aliases of the
    // registry's grids. Release tells the two states apart by rot_x_entry and rot_y_entry, so an
    // alias must not be given a positive entry.
    cell_x_rot = cell_x;
    cell_y_rot = cell_y;

    // The section has to be read before the grids are registered: the result file name, its write
    // code and the scenario settings used below come from it.
    ReadSection();

    result_grid = matrix(1, nrows, 1, ncols);
    RegisterGrid(grid_index, result_grid_file, result_grid, nullptr, 0, name, result_writecode);
#pragma omp parallel for schedule(static)
    // Rows and columns count from 1, as in the matrix call. Cells that no interpolation reaches
    // hold nodata from the start.
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) result_grid[r][c] = nodata_value;

    if (scenario_use == 1 && (scenario_method == 5 || scenario_method == 6)) {
      // The scenario grid takes the registry entry directly after the result grid. The index is
      // set before the grid is read and registered, so Release also compares the pointer to learn
      // whether the registration took place.
      scenario_grid_index = grid_index + 1;
      // Scenario methods 5 and 6 have one grid per month, and the start month, 1 to 12, selects
      // the first one to load.
      scenario_month = static_cast<int>(start_month);
      ReadGrid(scenario_grid_names[scenario_month], scenario_grid, 1, true, true);
      scenario_grid_identifier = "scalinggrid_" + name;
      RegisterGrid(scenario_grid_index, scenario_grid_names[scenario_month], scenario_grid, nullptr,
                   0, scenario_grid_identifier, 0);
    }

    // A date that no record carries until the start record is loaded.
    const long no_date = static_cast<long>(std::max(-1.0 - input_nodata, -1e15));
    // The placeholder depends on the nodata value of the section: 9999 gives -10000, and -9999
    // gives 9998.
    hour = day = month = year = no_date;
    for (int f = 0; f < 2; ++f) file_hour[f] = file_day[f] = file_month[f] = file_year[f] = no_date;

    // The check stands before the statistics header because Description picks its text by method
    // and would describe an unknown number as inverse-distance weighting.
    if (method < 1 || method > 12)
      Fatal("error! interpolation method has to range from 1..12 (here: " + std::to_string(method) +
                ")\n",
            meteo_err::method);

    WriteStatisticsHeader();

    if (IsStationMethod(method)) {
      for (int f = 0; f < station_file_count; ++f) {
        ReadStationDescription(f);
        // The comparison needs the descriptions of both files, so it waits for the second pass of
        // the loop, which exists for methods 6 and 8.
        if (f == 1) CheckSecondStationFile();
        FindStationStart(f);
        // Keeps the position that FindStationStart left, before the record check and the block
        // set-up run.
        first_record_position[f] = station_position[f];
        CheckStationRecords(f);
        PrepareStationBlock(f);
      }
      DetectMeshOrientation();
      // The section gives the slope in degrees, while the calls below get radians: 45 becomes
      // about 0.785. The field is overwritten in place, so a second conversion would shrink the
      // angle again.
      anisotropy_slope = static_cast<float>(anisotropy_slope * rad_per_deg);
      RotateCellCoordinates();
      PrepareAnisotropy();
      AverageStationSpacing();
      if (method == 1 || method == 5 || method == 7 || method == 11) CheckStationReach();
      // Method 5 passes one file here and method 6 two, following station_file_count from
      // ReadSection.
      if (method == 5 || method == 6) ChooseLookupStations(station_file_count);
      if (method == 7 || method == 8) BuildStationMesh(0);
      // The current date comes from file 0, also when a second station file is in use.
      hour = file_hour[0];
      day = file_day[0];
      month = file_month[0];
      year = file_year[0];
    }
    if (method == 2 || method == 3) {
      // The regression records use index 1 of the two-element arrays, both here and in the block
      // set-up.
      FindRegressionStart(1);
      regression_first_position[1] = regression_position[1];
      PrepareRegressionBlock(1);
    }
    if (method == 9) {
      // Each step's grid is read with its holes filled, which the model log records.
      ClaimModelLog(diag, "the grid reader");
      // The list of grids borrows the station slots at index 0 for its position and date, so the
      // rest of the class can treat it like a station file.
      FindGridListStart();
      first_record_position[0] = station_position[0];
      all_equal[0] = 0;
      hour = file_hour[0];
      day = file_day[0];
      month = file_month[0];
      year = file_year[0];
    }
  } catch (int code) {
    // A constructor that throws does not get its destructor run, so Release has to be called here
    // or the grids and open files would leak.
    error = code;
    Release();
    throw;
  } catch (...) {
    // Other exception types are turned into an int code as well, so a caller that catches int sees
    // these failures too.
    error = meteo_err::unexpected;
    Release();
    throw meteo_err::unexpected;
  }
}

meteointerpol::~meteointerpol() {
  // Destructors are noexcept by default: a code leaving this one would end the process through
  // std::terminate. After FreeMemory the second Release finds the pointers null and the entries
  // reset.
  try {
    Release();
  } catch (...) {
    // its FATAL entry is written; the run ends with the first code
  }
}

void meteointerpol::WriteStatisticsHeader() {
  // The statistics work on a private copy, so their sums do not disturb the zone records shared
  // with the rest of the model. Zones count from 1, hence nzones + 1 entries, and the sums copied
  // along are set to zero.
  statistics_zones.assign(zones, zones + nzones + 1);
  for (zone_record& z : statistics_zones) z.n = z.sx = 0;
  int stat_error = 0;
  statistics = std::make_unique<zonalstatistic>(
      &stat_error, diag, statfile_registry, statfile_registry_size, rel_cell_area, nrows, ncols,
      statistics_zones.data(), nzones, statcode, statistics_precision, statistics_file, output_dir,
      output_list_count, output_list);
  // The statistics object reports its failure through stat_error. Throwing it as an int hands it
  // to the constructor's handler, which stores the code and releases the grids.
  if (stat_error != 0) throw stat_error;
  statistics->WriteHeader(Description(), "", statfile_registry, statfile_registry_size);
  statistics->UseRowSums();  // the cells are added in parallel over rows
}

std::string meteointerpol::Description() const {
  // These pointers look into strings owned by the object and the registry. They hold for this
  // call, as nothing here changes those strings.
  const char* const variable = name.c_str();
  const char* const file0 = station_file_name[0].c_str();
  const char* const file1 = station_file_name[1].c_str();
  const char* const zones_file = memory_grids[1].file_name.c_str();
  const char* const control = control_file_path.c_str();
  const double weight = idw_weight, radius = search_radius, fraction = idw_fraction;
  switch (method) {
    case 2: {
      // The text is built in two steps. The first ends in a blank and the second format adds
      // another, so the header shows two blanks before the regression file name.
      std::string text = Format("%s interpolated with regression from ", variable);
      text = Format("%s %s,", text.c_str(), regression_file_name.c_str());
      return Format("%s zones from %s, control file: %s", text.c_str(), zones_file, control);
    }
    case 3:
      return Format(
          "%s interpolated with idw+regression from %s, zones from %s,weighting = %4.1f, "
          "fraction distance: = %4.1f max distance = %8.0f, control file %s, additional "
          "columns: %d",
          variable, file0, zones_file, weight, fraction, radius, control, additional_columns[0]);
    case 4:
      return Format(
          "%s interpolated with Thiessen from %s, zones from %s, control file %s, additional "
          "columns: %d",
          variable, file0, zones_file, control, additional_columns[0]);
    case 5:
      return Format(
          "%s interpolated with bilinear interpolation from %s, zones from %s, control file %s, "
          "additional columns: %d",
          variable, file0, zones_file, control, additional_columns[0]);
    // For methods 6 and 8 the first station file is named as the source of the gradients and the
    // second as that of the residuals, so the order of the two lines in the section matters.
    case 6:
      return Format(
          "%s interpolated with bilinear interpolation of gradients (%s, add. col.: %d) and "
          "residuals (%s, add. col.: %d), linearly combined, zones from %s, control file %s",
          variable, file0, additional_columns[0], file1, additional_columns[1], zones_file,
          control);
    case 7:
      return Format(
          "%s interpolated with bicubic spline interpolation (%s, add. col.: %d), zones from %s, "
          "control file %s",
          variable, file0, additional_columns[0], zones_file, control);
    case 8:
      return Format(
          "%s interpolated with bicubic spline interpolation of gradients (%s, add. col.: %d) and "
          "residuals (%s, add. col.: %d), linearly combined, zones from %s, control file %s",
          variable, file0, additional_columns[0], file1, additional_columns[1], zones_file,
          control);
    case 9:
      return Format(
          "%s read in from grids containing already interpolated data (%s, add. col.: %d) "
          "zones from %s, control file %s",
          variable, file0, additional_columns[0], zones_file, control);
    case 10:
      return Format(
          "%s interpolated with elevation dependent regression for values taken from %s, "
          "control file %s",
          variable, file0, control);
    case 11:
      return Format(
          "%s interpolated with elevation dependent regression + idw, all values taken from %s, "
          "control file %s",
          variable, file0, control);
    case 12:
      return Format(
          "%s interpolated with Thiessen plus elevation lapserate, all values taken from %s, "
          "control file %s",
          variable, file0, control);
    // Method 1 ends up here, since the constructor rejects numbers outside 1 to 12 before it asks
    // for the description.
    default:
      return Format(
          "%s interpolated with idw from %s, zones from %s, weighting = %4.1f,  maxentf = %8.0f, "
          "control file %s, additional columns: %d",
          variable, file0, zones_file, weight, radius, control, additional_columns[0]);
  }
}

void meteointerpol::PrepareStationBlock(int f) {
  // With 10 stations a record counts 4 * 11 + 32 = 76 bytes, and 262143 / 76 gives 3449 rows. If
  // one record is larger than the block, the division gives 0 and the maximum keeps one row.
  const long n = station_count[f];
  station_block_capacity[f] =
      std::max(1L, block_bytes / (record_value_bytes * (n + 1) + record_date_bytes));
  // Rows run up to the capacity, so this index lies just past the last one: nothing in the new
  // block has been read yet.
  station_read_index[f] = station_block_capacity[f] + 1;
  const std::size_t rows = static_cast<std::size_t>(station_block_capacity[f]) + 1;
  AssignPopulated(station_block[f], rows, dated_row{});
  AssignPopulated(station_block_lines[f], rows, 0L);
  AssignPopulated(station_block_values[f], rows * static_cast<std::size_t>(n + 1), 0.f);
  // The rows share one flat value buffer, n + 1 values apart: with 10 stations row 2 starts at
  // element 22. The pointers are set after the buffer has its final size, and resizing it later
  // would leave them dangling.
  for (std::size_t i = 0; i < rows; ++i)
    station_block[f][i].values =
        station_block_values[f].data() + i * static_cast<std::size_t>(n + 1);
}

// Methods 6 and 8 combine two files of the same stations.
void meteointerpol::CheckSecondStationFile() {
  constexpr char head[] = "\n------- Error 73 in Interpolation input data ---------\n";
  constexpr char tail[] =
      "these data has to be identical in both files for interpolation method 6\n"
      "------- Program terminated due to input data error ---------\n\n";
  // The counts are compared first because the loop below uses the count of file 0 to index the
  // arrays of file 1.
  if (station_count[1] != station_count[0]) {
    *diag << "FATAL: " << head << "meteorological station files " << station_file_name[1]
          << " \nand " << station_file_name[0] << " contain a different number of stations \n("
          << station_count[1] << " and " << station_count[0] << ", resp.)\n"
          << tail << "[end-entry]";
    throw meteo_err::two_files;
  }
  // Stations are matched by position, so the same stations in a different order are rejected. The
  // comparison is exact: 12.0 and 12.00 read as the same number, 12.0 and 12.01 do not.
  for (int i = 1; i <= station_count[0]; ++i) {
    if (station_altitude[1][i] == station_altitude[0][i] && station_x[1][i] == station_x[0][i] &&
        station_y[1][i] == station_y[0][i])
      continue;
    *diag << "FATAL: " << head << "Altitude and/or coordinates of station " << i
          << " are different in\nmeteorological station files " << station_file_name[1]
          << "\nH: " << station_altitude[1][i] << ",\tX: " << station_x[1][i]
          << "\tY: " << station_y[1][i] << "\nand\n"
          << station_file_name[0] << "\nH: " << station_altitude[0][i]
          << ",\tX: " << station_x[0][i] << "\tY: " << station_y[0][i] << "\n"
          << "These data has to be identical in both files for interpolation method 6\n"
          << "------- Program terminated due to input data error ---------\n\n"
          << "[end-entry]";
    throw meteo_err::two_files;
  }
}

// -- section --

void meteointerpol::ReadSection() {
  // The handle is a member rather than a local so that Release can close it when a faulty entry
  // ends the reading.
  control_file = std::fopen(control_file_path.c_str(), "r");
  if (!control_file) Fatal("error opening " + control_file_path, err::control_file_open);
  FindSection("[" + name + "]", 1);

  // The method comes first in the section because it decides how many station lines follow and
  // what the line after them holds.
  method = ReadInt(method_label);
  // One station line is read even for method 2, whose description names just the regression file.
  station_file_count = (method == 6 || method == 8) ? 2 : 1;
  for (int f = 0; f < station_file_count; ++f) ReadStationFileLine(f);

  // The line after the station files has three forms: five numbers for methods 10 and 11, a lapse
  // rate for method 12, and a regression file name for the others, including those that do not use
  // regression.
  if (method == 10 || method == 11) {
    if (!textio::ReadLine(control_file, line) ||
        std::sscanf(line.c_str(), "%f%f%f%d%f", &edr_lower_inversion, &edr_upper_inversion,
                    &edr_tolerance, &edr_overlap, &edr_clusterrange) != 5)
      Fatal(
          "error reading the required 5 regression parameters <lower inversion> <upper "
          "inversion> <tolerance> <overlap> <clusterrange> for interpolation of " +
              name,
          meteo_err::station_file);
  } else if (method == 12) {
    if (!textio::ReadLine(control_file, line) || std::sscanf(line.c_str(), "%f", &lapse_rate) != 1)
      Fatal("error reading the required parameter \"lapse rate\" for interpolation of " + name,
            meteo_err::station_file);
  } else {
    // The word is read in its own statement because LineRest continues where it stopped. The full
    // text of the line is kept apart from the resolved path.
    const std::string word = ReadWord("name of the regression file in ");
    regression_file_text = word + LineRest();
    regression_file_name = ResolvedPath(input_dir, word);
  }

  result_grid_file = ReadWord("name of the result grid in ");
  result_writecode = ReadInt("grid write code for result grid in ");
  scaling_factor = ReadFloat("scaling factor for ");
  ReadValuePair(control_file, statistics_file, statcode, "name of the statistic result file in ");
  input_nodata = ReadFloat("nodata value in ");
  // An infinite limit makes the missing marker a valid value.
  if (!std::isfinite(input_nodata)) NotInRange("nodata value in ", input_nodata);
  idw_weight = ReadFloat("idw-weight in ");
  // The weight path is chosen by the weight in thousandths, a whole number.
  if (!(std::fabs(static_cast<double>(idw_weight)) * 1000.0 < INT_MAX))
    NotInRange("idw-weight in ", idw_weight);
  idw_fraction = ReadFloat("fraction of idw on weighted interpolation (method 3)");
  search_radius = ReadFloat("maximum distance in ");
  anisotropy_slope = ReadFloat("slope of the main axis of the anisotropy ellipse in ");
  anisotropy_ratio = ReadFloat("anisotropy b/a in ");
  lower_limit = ReadFloat("lower limit of results in ");
  lower_replacement = ReadFloat("lower replacement for limit-exceeding results in ");
  upper_limit = ReadFloat("upper limit of results in ");
  upper_replacement = ReadFloat("upper replacement for limit-exceeding results in ");
  scenario_use = ReadInt("SzenUse in ");
  if (scenario_use == 1) ReadScenarioData();

  // The radius is compared with squared distances wherever the squared path is taken.
  idw_weight_code = IdwWeightCode(idw_weight);
  // A radius of 500 becomes a limit of 250000 on the squared path. The radius itself stays as
  // read, since Description prints it.
  max_distance = search_radius;
  if (IdwPathOf(idw_weight_code) == idw_path::squared) max_distance = search_radius * search_radius;

  const int closed = std::fclose(control_file);
  // The handle is cleared before the result is tested. Otherwise the failure path would lead
  // Release to close the same file a second time.
  control_file = nullptr;
  if (closed != 0) Fatal("error closing " + control_file_path, err::control_file_close);
}

void meteointerpol::NotInRange(const std::string& label, float value) {
  Fatal("error in control file, " + label + name + ": " + Format("%g", static_cast<double>(value)) +
            " is out of range",
        err::control_file);
}

void meteointerpol::ReadStationFileLine(int f) {
  std::string file;
  // The complete line is kept because the file name is its first token and the optional column
  // count may follow anywhere behind it.
  if (!textio::ReadLine(control_file, station_file_line[f]) ||
      !meteo_text::FirstToken(station_file_line[f], file))
    Fatal("error reading station data file name nr. " + std::to_string(f) +
              " for interpolation of " + name,
          meteo_err::station_file);
  station_file_name[f] = ResolvedPath(input_dir, file);
  additional_columns[f] = 0;
  const std::size_t key = station_file_line[f].find(additional_columns_key);
  if (key != std::string::npos) {
    // "AdditionalColumns=3" gives 3, and text without a leading number gives 0, the same as a
    // missing key. strtol stops at the limits of long on overflow, and the clamp then brings the
    // value into range; negative counts become -1.
    const long columns = std::strtol(
        station_file_line[f].c_str() + key + std::strlen(additional_columns_key), nullptr, 10);
    // More columns than a line could hold leave no room for a station.
    additional_columns[f] = static_cast<int>(std::clamp(columns, -1L, max_additional_columns));
  }
}

void meteointerpol::ReadScenarioData() {
  scenario_method = ReadInt("SzenMeth in ");
  if (scenario_method == 5 || scenario_method == 6) {
    for (int m = 1; m <= 12; ++m) {
      // Names are stored under the month number, with index 0 unused. The rest of the line behind
      // a name is skipped, so it may hold a remark.
      if (!textio::ReadToken(control_file, scenario_grid_names[m]))
        Fatal("error in control file: scenario grid for month " + std::to_string(m) + " in " +
                  name +
                  " not found!\nThere have to be exactly 12 filenames after the sceario "
                  "application mode\nreferring to each of the 12 months if using scenario "
                  "method 5.\nHowever, if methods 0..4 are used, NO FILENAMES are allowed "
                  "there\n (for backwards compatibility reasons)",
              err::control_file);
      meteo_text::SkipLine(control_file);
    }
    return;
  }
  // A row holds 14 numbers.
  scenario_count = ReadCount("SzenNum in ", 14);
  // Rows count from 1, so a count of 0 still leaves one unused row.
  scenario_table.assign(static_cast<std::size_t>(scenario_count) + 1, {});
  for (int row = 1; row <= scenario_count; ++row) {
    for (int col = 1; col <= 14; ++col) {
      float v = 0;
      // fscanf skips line breaks, so a row may stretch over several lines. What follows its 14th
      // number on the same line is dropped after the inner loop.
      if (std::fscanf(control_file, "%f", &v) != 1)
        Fatal("error! scenario-data row " + std::to_string(row) + ", column " +
                  std::to_string(col) + " in " + name + ": read error!",
              meteo_err::scenario_table);
      // Scenario method 3 gives the monthly values in percent.
      if (scenario_method == 3 && col >= 3) v = 1.f + v / 100.f;
      // With scenario method 3, 10 percent is stored as the factor 1.1 and -25 percent as 0.75.
      // The first two columns stay as read.
      scenario_table[row][col] = v;
    }
    meteo_text::SkipLine(control_file);
  }
}

// -- operations of the application --

void meteointerpol::GetActualDate(long& out_hour, long& out_day, long& out_month, long& out_year) {
  // Before a start record is loaded, these fields hold the placeholder date set in the
  // constructor.
  out_hour = hour;
  out_day = day;
  out_month = month;
  out_year = year;
}

// Makes the current date the end of the run. The four fields and the stamp describe the same
// moment and have to change together.
void meteointerpol::SetEndToActualDate() {
  end_hour = hour;
  end_day = day;
  end_month = month;
  end_year = year;
  end_stamp = calendar::DateStamp(year, month, day, hour);
}

void meteointerpol::WriteOutput() {
  WriteGridOutput(grid_index);
}

void meteointerpol::FlushBuffers() {
  // The statistics object is missing before its header is written and again after Release.
  if (statistics) statistics->Flush();
}

// -- release --

void meteointerpol::FreeMemory() {
  *diag << "DEBUG: deleting interpolator for " << name << "[end-entry]";
  // The interpolator's own grids leave the registry before the base class releases its part.
  Release();
  modelobject::FreeMemory();
}

// Works on a half-built object and may run more than once: owned pointers and entries are tested
// first and reset afterwards.
void meteointerpol::Release() {
  if (control_file) {
    std::fclose(control_file);
    control_file = nullptr;
  }
  if (scenario_grid) {
    // The entry is removed only if it really holds this grid, as set-up may have stopped between
    // reading and registering. Unregistering comes before freeing so that the registry does not
    // point at freed memory.
    if (scenario_grid_index > 0 && memory_grids[scenario_grid_index].grid == scenario_grid)
      UnregisterGrid(scenario_grid_index);
    free_matrix(scenario_grid, 1, nrows, 1, ncols);
    scenario_grid = nullptr;
  }
  if (result_grid) {
    // The entry number is known from the start of construction, so the pointer comparison alone
    // shows whether the result grid was registered.
    if (memory_grids[grid_index].grid == result_grid) UnregisterGrid(grid_index);
    free_matrix(result_grid, 1, nrows, 1, ncols);
    result_grid = nullptr;
  }
  // The splines borrow the rotated grids: they go first.
  ReleaseMesh();
  // Without an entry of its own, cell_x_rot is an alias of the registry's coordinate grid and must
  // not be freed here.
  if (rot_x_entry > 0) {
    UnregisterGrid(rot_x_entry);
    free_matrix(cell_x_rot, 1, nrows, 1, ncols);
    rot_x_entry = -1;
  }
  if (rot_y_entry > 0) {
    UnregisterGrid(rot_y_entry);
    free_matrix(cell_y_rot, 1, nrows, 1, ncols);
    rot_y_entry = -1;
  }
  // Turns the pointers back into aliases, as they would otherwise still point at the grids just
  // freed.
  cell_x_rot = cell_x;
  cell_y_rot = cell_y;
  // Released last: rows that cannot be written keep no station file open.
  const std::unique_ptr<zonalstatistic> leaving = std::move(statistics);
  for (int f = 0; f < 2; ++f) {
    // The rows point into the value buffers, so the two are emptied together.
    station_block[f].clear();
    station_block_values[f].clear();
    station_block_lines[f].clear();
    station_parse_values[f].clear();
    regression_block[f].clear();
    regression_block_values[f].clear();
    regression_block_lines[f].clear();
    // A grid list shorter than the run is still open here.
    if (station_stream[f]) {
      std::fclose(station_stream[f]);
      station_stream[f] = nullptr;
    }
  }
  thread_scratch.clear();
  // The member was emptied by the move above, so if this call throws, the other resources are
  // already released and a later Release does not try the statistics again.
  if (leaving) leaving->FreeMemory();
}
