// The registry entries defaultini fills from the control file: the zone grid, the
// elevation model, the standard grids with their periodic re-reading, and the
// variable grids written every step.
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <vector>

#include "control/defltuzr_kernels.h"
#include "control/phenology.h"
#include "framework/grid_ids.h"
#include "framework/output_files.h"
#include "framework/signals.h"
#include "framework/subbasin_code.h"
#include "framework/textio.h"

namespace {
constexpr int last_value_at_start = 9999;  // above every date field: the first step is a wrap
}

// -- kernels --

char PeriodicityUnit(const std::string& word) {
  for (const char unit : {'H', 'D', 'M', 'Y'})
    if (word.find(unit) != std::string::npos) return unit;
  return 0;
}

void ParseGridOptions(const std::string& options, memory_grid& entry) {
  entry.periodicity_n = -1;
  entry.periodicity_m = -1;
  entry.periodicity_unit = 0;
  entry.periodic_file_name.clear();
  entry.persistent = true;
  entry.restore_pending = false;
  entry.period_counter = 0;
  entry.subperiod_counter = 0;
  entry.last_value = last_value_at_start;

  const auto periodicity = options.find("periodicity");
  if (periodicity == std::string::npos) return;
  const auto eq = options.find('=', periodicity);
  if (eq != std::string::npos) {
    std::istringstream in(options.substr(eq + 1));
    int n = 0, m = 0;
    std::string unit;
    if (in >> n) entry.periodicity_n = n;
    if (in >> unit) entry.periodicity_unit = PeriodicityUnit(unit);
    if (in >> m) entry.periodicity_m = m;
  }
  // Persistence only means something for a grid that is re-read.
  const auto persistent = options.find("persistent");
  if (persistent == std::string::npos) return;
  const auto eq2 = options.find('=', persistent);
  if (eq2 == std::string::npos) return;
  std::istringstream in(options.substr(eq2 + 1));
  int keep = 1, steps = 0;
  if (in >> keep) entry.persistent = keep != 0;
  if (in >> steps) entry.restore_steps = steps;
}

periodic_action AdvancePeriodic(memory_grid& e, long hour, long day, long month) noexcept {
  long watched = 0;
  bool counts = true;
  switch (e.periodicity_unit) {
    case 'H':
    case 'D':
      watched = hour;
      break;  // a new day is a wrap of the hour
    case 'M':
      watched = day;
      break;
    case 'Y':
      watched = month;
      break;
    default:
      counts = false;
  }
  if (counts) {
    if (watched > e.last_value) {
      ++e.subperiod_counter;
    } else if (watched < e.last_value) {
      ++e.period_counter;
      e.subperiod_counter = 1;
    }
    e.last_value = static_cast<int>(watched);
  }
  if (e.period_counter == e.periodicity_n && e.subperiod_counter == e.periodicity_m) {
    e.period_counter = 0;
    e.subperiod_counter = 0;
    if (!e.persistent) {
      e.restore_counter = 0;
      e.restore_pending = true;
    }
    return periodic_action::reread;
  }
  if (e.restore_pending && ++e.restore_counter >= e.restore_steps) {
    e.restore_pending = false;
    return periodic_action::restore;
  }
  return periodic_action::none;
}

std::string DatedGridName(const std::string& file_name, long year, long month, long day,
                          long hour) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "_%04ld%02ld%02ld%02ld", year, month, day, hour);
  return file_name + stamp;
}

// -- helpers --

namespace {
std::string Formatted(const char* format, int k) {
  char text[200];
  std::snprintf(text, sizeof text, format, k);
  return text;
}
}  // namespace

int defaultini::CreateGrid(const std::string& identifier, const std::string& file_name,
                           const std::string& no_free_text, int cols) {
  const int index = FreeGridIndex();
  if (index == registry_size) Fatal(no_free_text, err::registry_full);
  float** grid = matrix(0, nrows, 0, cols > 0 ? cols : ncols);
  RegisterGrid(index, file_name, grid, nullptr, 1, identifier, 0);
  ++registered_grid_count;
  return index;
}

void defaultini::WriteGridOnce(int index, const derived_name& name) {
  ClaimDerivedFile(diag, ResolvedPath(output_dir, memory_grids[index].file_name), name);
  memory_grids[index].grid_mode = 1;
  WriteGridOutput(index);
  memory_grids[index].grid_mode = 0;
}

// -- section reading --

void defaultini::ReadGridSections() {
  FindSection("[zone_grid]", 1);
  const std::string zone_file = ReadWord(" Name fuer ");
  FindSection("[elevation_model]", 1);
  const std::string elevation_file = ReadWord(" Name fuer ");
  FindSection("[standard_grids]", 1);
  const int count = ReadInt("Anzahl der Grids fuer ");
  // Standard grids take entries 3..999; a larger count is refused before any registration.
  const int room = registry_size - 3;
  if (count > room)
    Fatal("no free grid found in memory for " + std::to_string(count) + " standard grids (max. " +
              std::to_string(room) + ")",
          err::registry_full);

  RegisterGrid(1, zone_file, nullptr, nullptr, 1, "[zone_grid]", 0);
  RegisterGrid(2, elevation_file, nullptr, nullptr, 1, "[elevation_model]", 0);
  owns_base_grids = true;
  registered_grid_count = count > 0 ? count : 0;
  standard_grid_count = registered_grid_count;

  for (int k = 1; k <= registered_grid_count; ++k) {
    // The values are read one after the other, so an entry may run over several lines;
    // its options are the rest of the line of its fill code.
    std::string file, identifier, options;
    int fillcode = 0;
    if (!textio::ReadToken(control_file, file) || !textio::ReadToken(control_file, identifier) ||
        std::fscanf(control_file, "%d", &fillcode) != 1)
      ControlFileError(
          Formatted(
              "\nFehler beim Lesen des Standard-Gridnamens oder des Groessenbezeichners %d in\n",
              k),
          name);
    textio::ReadLine(control_file, options);
    RegisterGrid(k + 2, file, nullptr, nullptr, 1, identifier, 0);
    memory_grid& e = memory_grids[k + 2];
    e.fillcode = fillcode;
    ParseGridOptions(options, e);
  }
}

// -- grid files --

void defaultini::ReadGridFiles() {
  for (int i = 2; i <= registered_grid_count + 2; ++i) {
    memory_grid& e = memory_grids[i];
    if (phenology::IsStateStack(e.identifier)) {
      // A stack: the land-use grids read it with its layers.
      e.grid = matrix(0, nrows, 0, ncols);
      continue;
    }
    ReadGrid(e.file_name, e.grid, e.fillcode, true, true);
    if (e.persistent) continue;
    e.saved_grid = matrix(0, nrows, 0, ncols);
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) e.saved_grid[r][c] = e.grid[r][c];
  }
}

int defaultini::ReadVariableGrids() {
  OpenControlFile(compiled_name, err::grid_open, "error opening");
  FindSection("[variable_grids]", 1);
  // A variable grid takes three lines: file, identifier, fill code and default; write and
  // read code.
  variable_grid_count = ReadCount(" number of variable grids ", 6);
  if (variable_grid_count > 0) {
    first_variable_grid = FreeGridIndex();
    if (first_variable_grid == registry_size)
      Fatal("no free grid found in memory (an Position " + std::to_string(registry_size) + ")\n",
            err::registry_full);
    variable_read_codes.assign(variable_grid_count + 1, 0);
    for (int k = 1; k <= variable_grid_count; ++k) {
      // Read value after value as the standard grids: an entry may run over several lines.
      std::string file, identifier, rest;
      int fillcode = 0;
      float default_value = 0;
      if (!textio::ReadToken(control_file, file) || !textio::ReadToken(control_file, identifier) ||
          std::fscanf(control_file, "%d%f", &fillcode, &default_value) != 2)
        ControlFileError(Formatted("\nfile for vargrid %d or the identifier or the fillcode or the "
                                   "defaultvalue (which is new in version 3.2) in ",
                                   k),
                         name);
      textio::ReadLine(control_file, rest);  // a comment
      const int writecode = ReadInt("Writegrid for a variable grid ");
      const int readcode = ReadInt("Readgrid for a variable grid ");
      variable_read_codes[k] = readcode;
      const int index = first_variable_grid + k - 1;
      RegisterGrid(index, file, nullptr, nullptr, 1, identifier, writecode);
      memory_grid& e = memory_grids[index];
      e.fillcode = fillcode;
      // The grid counts as ours from here on, so that a failure below still releases it.
      ++registered_grid_count;
      // A phenology stack is read with its layers by the land-use grids.
      if (readcode == 1 && !phenology::IsStateStack(identifier)) {
        ReadGrid(file, e.grid, fillcode, true, true);
        continue;
      }
      e.grid = matrix(0, nrows, 0, ncols);
      for (int r = 1; r <= nrows; ++r)
        for (int c = 1; c <= ncols; ++c)
          e.grid[r][c] = zone_grid[r][c] > nodata_value ? default_value : nodata_value;
    }
  }
  CloseControlFile(compiled_name);
  return variable_grid_count;
}

bool defaultini::ReadFromFile(int index) const {
  if (variable_grid_count > 0 && index >= first_variable_grid &&
      index < first_variable_grid + variable_grid_count)
    return variable_read_codes[index - first_variable_grid + 1] == 1;
  return index >= 3 && index <= standard_grid_count + 2;
}

void defaultini::CutSoilZonesToBasin() {
  const int index = FindGrid(grid_id::zonegrid_soilmodel);
  if (index <= 0 || memory_grids[index].grid == nullptr) return;
  // Outside the basin no other model computes and the cells have no area: a soil cell there
  // would give its subbasin a weight of nodata and take water that is nodata.
  float** soil = memory_grids[index].grid;
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      if (zone_grid[r][c] == nodata_value) soil[r][c] = nodata_value;
}

void defaultini::WarnUnknownRiverLinks() {
  const int index = FindGrid("river_links");
  if (index <= 0 || memory_grids[index].grid == nullptr) return;
  float** links = memory_grids[index].grid;
  // The soil model takes the river water by the link, as its subbasin, with codes rounded
  // as it rounds them.
  const int soil_index = FindGrid(grid_id::zonegrid_soilmodel);
  float** soil = soil_index > 0 ? memory_grids[soil_index].grid : nullptr;
  std::vector<char> soil_code;
  if (soil) {
    soil_code.assign(subbasin_code::max_code + 1, 0);
    for (int r = 1; r <= nrows; ++r)
      for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
        if (int code = 0; soil[r][c] != nodata_value && subbasin_code::Of(soil[r][c], code))
          soil_code[code] = 1;
  }
  const auto is_subbasin = [&](int code) {
    return soil ? soil_code[code] != 0 : code <= max_zone_code && zone_index[code] > 0;
  };
  std::set<double> unknown;
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      const double link = links[r][c];
      if (zone_grid[r][c] == nodata_value || link == nodata_value || !(link > 0)) continue;
      // Compared as a number first: a huge value must not overflow the conversion.
      const bool known = link <= zone_limits::max_code && link == std::floor(link) &&
                         is_subbasin(static_cast<int>(link));
      if (!known) unknown.insert(link);
    }
  const std::string& subbasins = memory_grids[soil ? soil_index : 1].file_name;
  for (const double link : unknown)
    *diag << "WARNING: the river link grid " << memory_grids[index].file_name << " names " << link
          << ", which is no subbasin of "
          << (soil ? "the soil model's zone grid " : "the zone grid ") << subbasins
          << "[end-entry]";
}

float defaultini::GridMaximum(int index) {
  max_elevation = GridMaximumOver(memory_grids[index].grid, memory_grids[1].grid, row_extents,
                                  GeometryOf(*this));
  return max_elevation;
}

void defaultini::FillFromNeighbours(int row, int col, float** grid) {
  ::FillFromNeighbours(grid, row, col, GeometryOf(*this));
}

// -- per step --

void defaultini::UpdatePeriodicGrids(long hour, long day, long month, long year) {
  for (int i = 3; i <= registered_grid_count + 2; ++i) {
    memory_grid& e = memory_grids[i];
    if (e.periodicity_n <= 0) continue;
    switch (AdvancePeriodic(e, hour, day, month)) {
      case periodic_action::reread:
        e.periodic_file_name = DatedGridName(e.file_name, year, month, day, hour);
        ReadGrid(e.periodic_file_name, e.grid, e.fillcode, false, true);
        ArmSigint();  // the reader leaves Ctrl-C at its default; the run's menu takes it again
        break;
      case periodic_action::restore:
        if (!e.saved_grid) break;
        for (int r = 1; r <= nrows; ++r)
          for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
            if (zone_grid[r][c] != nodata_value) e.grid[r][c] = e.saved_grid[r][c];
        break;
      case periodic_action::none:
        break;
    }
  }
}

void defaultini::WriteVariableGrids(long hour, long day, long month, long year) {
  this->hour = hour;
  this->day = day;
  this->month = month;
  this->year = year;
  for (int k = 0; k < variable_grid_count; ++k) WriteGridOutput(first_variable_grid + k);
  WriteLanduseDayAtRunEnd();
}
