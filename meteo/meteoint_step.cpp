// The interpolation step: date check, progress line, scenario, the parallel cell loop
// with its post-processing, the search-radius warnings and the zone statistics; the
// same value for a single point.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <sstream>

#include "framework/calendar.h"
#include "framework/signals.h"
#include "meteo/meteoint.h"

namespace {

// -- constants --

constexpr double no_scenario_distance = 1e15;  // start of the nearest-point search
constexpr int months = 12;

std::string Dashes() {
  return std::string(77, '-');
}

}  // namespace

post_params meteointerpol::PostParams() const {
  return {scaling_factor, lower_limit, lower_replacement, upper_limit, upper_replacement};
}

// -- scenario --

float meteointerpol::ScenarioValue(int row, int col, float x, float y) {
  if (scenario_method == 5 || scenario_method == 6) return scenario_grid[row][col];
  if (scenario_count <= 0) return 0;
  float best = static_cast<float>(no_scenario_distance);
  int nearest = 1;
  for (int k = 1; k <= scenario_count; ++k) {
    const double dx = static_cast<double>(scenario_table[k][1]) - x;
    const double dy = static_cast<double>(scenario_table[k][2]) - y;
    const float d2 = static_cast<float>(dx * dx + dy * dy);
    if (d2 <= best) {  // the last of equally near points wins
      best = d2;
      nearest = k;
    }
  }
  return scenario_table[nearest][15];
}

// Column 15 of the table: the value of the record's day.
void meteointerpol::WriteScenarioColumn() {
  const int m = static_cast<int>(month);
  const int prev = m == 1 ? months : m - 1;
  const int next = m == months ? 1 : m + 1;
  const int days_prev = calendar::DaysInMonth(m == 1 ? year - 1 : year, prev);
  const int days_this = calendar::DaysInMonth(year, m);
  for (int k = 1; k <= scenario_count; ++k) {
    const std::array<float, 16>& t = scenario_table[k];
    scenario_table[k][15] =
        ScenarioOfDay(day, days_prev, days_this, t[prev + 2], t[m + 2], t[next + 2]);
  }
}

void meteointerpol::PrepareScenario() {
  if (scenario_method != 5 && scenario_method != 6) {
    WriteScenarioColumn();
    return;
  }
  if (month == scenario_month) return;
  scenario_month = static_cast<int>((month - 1) % months + 1);
  if (scenario_grid_index > 0 && memory_grids[scenario_grid_index].grid == scenario_grid)
    UnregisterGrid(scenario_grid_index);
  free_matrix(scenario_grid, 1, nrows, 1, ncols);
  scenario_grid = nullptr;
  ReadGrid(scenario_grid_names[scenario_month], scenario_grid, 1, true, true);
  ArmSigint();  // the reader leaves Ctrl-C at its default; the run's menu takes it again
  scenario_grid_identifier = "scalinggrid_" + name;
  RegisterGrid(scenario_grid_index, scenario_grid_names[scenario_month], scenario_grid, nullptr, 0,
               scenario_grid_identifier, 0);
}

// -- step --

// The file and line of the current station record, so that a date error names them.
std::string meteointerpol::RecordPlace() const {
  if (station_record_line[0] <= 0) return "";
  return " (" + station_file_name[0] + ", line " + std::to_string(station_record_line[0]) + ")";
}

void meteointerpol::Interpolate(long step_hour, long step_day, long step_month, long step_year) {
  if (step_hour != hour || step_day != day || step_month != month || step_year != year) {
    *diag << ("FATAL: " + Dashes() + "\nerror in date columns of ").c_str() << name
          << "\n\nfirst Meteo data set (this is the set from which data is get:\n"
          << step_day << "." << step_month << "." << step_year << " " << step_hour
          << ". h\n\nbut in " << name << RecordPlace() << ":\n"
          << day << "." << month << "." << year << " " << hour << ". h\n\n"
          << (Dashes() + "\n").c_str() << "[end-entry]";
    throw meteo_err::step_date;
  }
  // An interval of 0 writes no progress lines.
  if (progress_interval == 1 ||
      (progress_interval > 1 &&
       (hour + static_cast<long>(min_to_int_end_hours)) % progress_interval == 0)) {
    *diag << std::setw(20) << name << " " << day << "." << month << "." << year << " " << hour
          << ". h ";
    if (scenario_use == 1) *diag << "using scenarios!";
    *diag << "[end-entry]";
  }
  if (scenario_use == 1) PrepareScenario();
  if (method == 9) ReadListedGrid();
  // On the equal-values path no cell reads the splines.
  if ((method == 7 || method == 8) && !TakesEqualShortcut()) {
    SplinePass(0, result_grid);
    if (method == 8) SplinePass(1, second_grid);
  }
  if (!mpi_regions && FindGrid("MPIRegions") != 0)
    mpi_regions = memory_grids[RequireGrid("MPIRegions")].grid;

  statistics->BeginStep();
  ComputeCells();
  AddStatistics();
  statistics->EndStep(year, month, day, hour, 1);
}

// Visits the active cells of every row extent, rows spread over the threads. cell_value
// gives a cell's value, or false when the cell keeps the value it has; a computed value
// is post-processed. Inactive cells hold the nodata value.
template <class CellValue>
void meteointerpol::ForEachActiveCell(CellValue&& cell_value) {
  const std::size_t threads = static_cast<std::size_t>(omp_get_max_threads());
  const std::size_t scratch_size = static_cast<std::size_t>(station_count[0]) + 1;
  while (thread_scratch.size() < threads) thread_scratch.emplace_back(scratch_size, 0.0);
  const post_params post = PostParams();
  const bool scenario = scenario_use == 1;
  const bool additive = scenario_method == 1 || scenario_method == 6;
#pragma omp parallel
  {
    double* scratch = thread_scratch[static_cast<std::size_t>(omp_get_thread_num())].data();
#pragma omp for schedule(runtime)
    for (int r = 1; r <= nrows; ++r) {
      for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
        if (!IsActiveCell(r, c)) {
          result_grid[r][c] = nodata_value;
          continue;
        }
        float v = 0;
        if (!cell_value(r, c, scratch, v)) continue;
        v = ScaleAndLimit(v, post);
        if (scenario) {
          const float s = ScenarioValue(r, c, cell_x[r][c], cell_y[r][c]);
          v = additive ? v + s : v * s;
        }
        result_grid[r][c] = v;
      }
    }
  }
}

template <idw_path Path, bool Anisotropic>
void meteointerpol::ComputeIdwCells() {
  const idw_stations stations = StationsOf(0, Anisotropic);
  const idw_params params = IdwParams();
  const float valid_min = -input_nodata;
  const bool warn = warnings == 1;
  ForEachActiveCell([&](int r, int c, double* scratch, float& v) {
    const double x = cell_x_rot[r][c], y = cell_y_rot[r][c];
    v = IdwKernel<Path, Anisotropic>(stations, x, y, params, scratch);
    if (v < valid_min && warn) WarnNoStation(cell_x_rot[r][c], cell_y_rot[r][c], "WARNING:  at x=");
    return true;
  });
}

template <idw_path Path, bool Anisotropic>
void meteointerpol::ComputeMixedCells() {
  const idw_stations stations = StationsOf(0, Anisotropic);
  const idw_params params = IdwParams();
  const regression_params reg = regression[1];
  const float valid_min = -input_nodata, missing = MissingMarker(), fraction = idw_fraction;
  const bool has_regression = reg.intercept[1] >= valid_min;
  const bool warn = warnings == 1;
  ForEachActiveCell([&](int r, int c, double* scratch, float& v) {
    const float idw =
        IdwKernel<Path, Anisotropic>(stations, cell_x_rot[r][c], cell_y_rot[r][c], params, scratch);
    if (idw < valid_min && warn)
      WarnNoStation(cell_x_rot[r][c], cell_y_rot[r][c], "WARNING: at x=");
    const float regression_value = has_regression
                                       ? RegressionAt(reg, cell_x[r][c], cell_y[r][c],
                                                      elevation_grid[r][c], valid_min, missing)
                                       : missing;
    v = MixRegressionIdw(regression_value, idw, fraction, valid_min);
    return true;
  });
}

// Methods 2 and 10; without a regression of the record the cells keep their values.
void meteointerpol::ComputeRegressionCells() {
  const regression_params reg = regression[1];
  const float valid_min = -input_nodata, missing = MissingMarker();
  if (reg.intercept[1] < valid_min) {
    ForEachActiveCell([](int, int, double*, float&) { return false; });
    return;
  }
  ForEachActiveCell([&](int r, int c, double*, float& v) {
    v = RegressionAt(reg, cell_x[r][c], cell_y[r][c], elevation_grid[r][c], valid_min, missing);
    return true;
  });
  field_computed = true;
}

void meteointerpol::ComputeLapseCells() {
  const elevation_stations s{station_altitude[0].data(), station_x[0].data(), station_y[0].data(),
                             station_value[0].data(), station_count[0]};
  const float valid_min = -input_nodata, missing = MissingMarker(), lapse = lapse_rate;
  ForEachActiveCell([&](int r, int c, double*, float& v) {
    v = NearestStationLapse(s, cell_x[r][c], cell_y[r][c], elevation_grid[r][c], lapse, valid_min,
                            missing);
    return true;
  });
}

// Method 9: the grid read for the step, post-processed.
void meteointerpol::ComputeGridListCells() {
  ForEachActiveCell([this](int r, int c, double*, float& v) {
    v = result_grid[r][c];
    return true;
  });
}

// Methods 4 to 8; the corners and the mesh come from construction.
void meteointerpol::ComputeThiessenCells() {
  ForEachActiveCell([this](int r, int c, double* scratch, float& v) {
    v = ThiessenValue(0, scratch, cell_x[r][c], cell_y[r][c]);
    return true;
  });
}

namespace {

// Whether any cell of a record took the mesh's own value; set from the parallel loop.
class mesh_use {
 public:
  void Note(bool fell_back) {
    if (!fell_back && !used.load(std::memory_order_relaxed))
      used.store(true, std::memory_order_relaxed);
  }
  bool Used() const { return used.load(); }

 private:
  std::atomic<bool> used{false};
};

}  // namespace

bool meteointerpol::AnyActiveCell() const {
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
      if (IsActiveCell(r, c)) return true;
  return false;
}

void meteointerpol::ComputeBilinearCells() {
  const float valid_min = -input_nodata, missing = MissingMarker();
  mesh_use used[2];
  if (method == 5) {
    ForEachActiveCell([&](int r, int c, double* scratch, float& v) {
      bool fell_back = false;
      v = BilinearOrFallback(0, r, c, scratch, cell_x_rot[r][c], cell_y_rot[r][c], fell_back);
      used[0].Note(fell_back);
      return true;
    });
  } else {
    ForEachActiveCell([&](int r, int c, double* scratch, float& v) {
      bool fell_back[2] = {false, false};
      const float sea_level =
          BilinearOrFallback(0, r, c, scratch, cell_x_rot[r][c], cell_y_rot[r][c], fell_back[0]);
      const float gradient =
          BilinearOrFallback(1, r, c, scratch, cell_x_rot[r][c], cell_y_rot[r][c], fell_back[1]);
      used[0].Note(fell_back[0]);
      used[1].Note(fell_back[1]);
      v = sea_level < valid_min || gradient < valid_min
              ? missing
              : sea_level + elevation_grid[r][c] * gradient;
      return true;
    });
  }
  for (int f = 0; f < station_file_count; ++f)
    if (!used[f].Used() && AnyActiveCell()) WarnMeshFallback(f);
}

// The splines are in result_grid (and second_grid) already; IDW where they have no value.
void meteointerpol::ComputeSplineCells() {
  const float valid_min = -input_nodata, missing = MissingMarker();
  mesh_use used[2];
  if (method == 7) {
    ForEachActiveCell([&](int r, int c, double* scratch, float& v) {
      const bool has = SplineHasValue(0, r, c);
      used[0].Note(!has);
      v = has ? result_grid[r][c] : MeshFallback(0, scratch, cell_x_rot[r][c], cell_y_rot[r][c]);
      return true;
    });
  } else {
    ForEachActiveCell([&](int r, int c, double* scratch, float& v) {
      const bool has[2] = {SplineHasValue(0, r, c), SplineHasValue(1, r, c)};
      used[0].Note(!has[0]);
      used[1].Note(!has[1]);
      // Each file without its spline takes its IDW.
      const float sea_level =
          has[0] ? result_grid[r][c] : MeshFallback(0, scratch, cell_x_rot[r][c], cell_y_rot[r][c]);
      const float gradient =
          has[1] ? second_grid[r][c] : MeshFallback(1, scratch, cell_x_rot[r][c], cell_y_rot[r][c]);
      v = sea_level < valid_min || gradient < valid_min
              ? missing
              : sea_level + elevation_grid[r][c] * gradient;
      return true;
    });
  }
  for (int f = 0; f < station_file_count; ++f)
    if (!used[f].Used() && AnyActiveCell()) WarnMeshFallback(f);
}

void meteointerpol::ReadListedGrid() {
  DefaultSigint();
  ReadGrid(grid_list_entry, result_grid, 1, false, false);
  ArmSigint();
}

void meteointerpol::WarnNoStation(float x, float y, const char* prefix) {
#pragma omp critical(diagstream)
  *diag << prefix << x << ", y=" << y << " "
        << "no station within the specified search radius!"
        << "[end-entry]";
}

namespace {

// Runs run.operator()<Path, Anisotropic>() for the weight path and the anisotropy in force,
// so that the cell loop holds no branch on them.
template <class Run>
void WithIdwPath(int weight_code, bool anisotropic, Run&& run) {
  switch (IdwPathOf(weight_code)) {
    case idw_path::squared:
      return anisotropic ? run.template operator()<idw_path::squared, true>()
                         : run.template operator()<idw_path::squared, false>();
    case idw_path::linear:
      return anisotropic ? run.template operator()<idw_path::linear, true>()
                         : run.template operator()<idw_path::linear, false>();
    case idw_path::power:
      return anisotropic ? run.template operator()<idw_path::power, true>()
                         : run.template operator()<idw_path::power, false>();
  }
}

}  // namespace

// The value of the first valid station of file 0; false when none is valid.
bool meteointerpol::FirstValidValue(float& value) const {
  for (int i = 1; i <= station_count[0]; ++i) {
    if (station_value[0][i] >= -input_nodata) {
      value = static_cast<float>(station_value[0][i]);
      return true;
    }
  }
  return false;
}

// Equal station values give every cell that value only where the method cannot give
// another: not where an elevation term or a regression file adds to it, nor where a cell
// may lie beyond the search radius of every station.
bool meteointerpol::TakesEqualShortcut() const {
  float v = 0;
  if (!all_equal[0] || !FirstValidValue(v)) return false;
  switch (method) {
    case 4:
      return true;
    case 1:
    case 5:
    case 7:
      return every_station_in_reach;
    case 11: {
      // The fit of equal values is level at that value, unless corrected since.
      if (!every_station_in_reach) return false;
      const regression_params& g = regression[1];
      for (int k = 1; k <= 3; ++k)
        if (g.intercept[k] != v || g.slope[k] != 0) return false;
      return !g.has_trend || (g.trend_base == v && g.trend_x == 0 && g.trend_y == 0);
    }
    default:
      return false;
  }
}

// Whether a station of file 0 has a value that counts: at least -nodata, or, strictly,
// above it (the elevation fit of methods 10 and 11 leaves -nodata itself out).
bool meteointerpol::AnyStationValue(bool strictly_above) const {
  for (int i = 1; i <= station_count[0]; ++i) {
    const double v = station_value[0][i];
    if (strictly_above ? v > -input_nodata : v >= -input_nodata) return true;
  }
  return false;
}

// The file and line (binary: record) of the current regression record.
std::string meteointerpol::RegressionPlace() const {
  return " (" + regression_file_name + (regression_is_text[1] == 1 ? ", line " : ", record ") +
         std::to_string(regression_record_line[1]) + ")";
}

// Why the record gives no cell a value, with what a first hour needs instead; an empty
// reason when it gives them one. Stations count as the method counts them; a regression
// record without a fit leaves method 3 its stations.
meteointerpol::no_field meteointerpol::NoFieldReason() const {
  if (method == 9) return {};
  const std::string date = std::to_string(day) + "." + std::to_string(month) + "." +
                           std::to_string(year) + " " + std::to_string(hour) + " h";
  const bool fit = method == 10 || method == 11;
  const bool no_station = !AnyStationValue(fit);
  std::ostringstream limit;
  limit << -input_nodata;
  if (method == 2 || method == 3) {
    if (regression[1].intercept[1] >= -input_nodata || (method == 3 && !no_station)) return {};
    std::string what = "the regression record of " + name + " on " + date + RegressionPlace() +
                       " has no fit (its intercept 1 is below " + limit.str() + ")";
    if (method == 3) what += " and every station is missing" + RecordPlace();
    return {what, "the regression file has a fit"};
  }
  if (!no_station) return {};
  std::string what = "every station of " + name + " is missing on " + date + RecordPlace();
  if (fit && AnyStationValue(false))
    what += " for the elevation fit, which takes values above " + limit.str() + " only";
  return {what, "a station has a value"};
}

void meteointerpol::ComputeCells() {
  // No cell gets a value, so the cells keep theirs.
  if (const no_field none = NoFieldReason(); !none.what.empty()) {
    // Before the first field the cells hold the nodata value, which no sub-model may take.
    if (!field_computed) {
      Fatal(none.what +
                ", the first hour of the run, so there are no values of an hour before to "
                "keep: start the run at an hour in which " +
                none.first_hour_needs,
            meteo_err::station_file);
    }
    *diag << ("WARNING: " + none.what + "; the cells keep the values of the step before").c_str()
          << "[end-entry]";
    ForEachActiveCell([](int, int, double*, float&) { return false; });
    return;
  }
  if (method == 2 || method == 10) return ComputeRegressionCells();
  if (method == 9) return ComputeGridListCells();
  field_computed = true;
  float equal = 0;
  if (TakesEqualShortcut() && FirstValidValue(equal)) {
    ForEachActiveCell([equal](int, int, double*, float& v) {
      v = equal;
      return true;
    });
    return;
  }
  if (method == 12) return ComputeLapseCells();
  if (method == 4) return ComputeThiessenCells();
  if (method == 5 || method == 6) return ComputeBilinearCells();
  if (method == 7 || method == 8) return ComputeSplineCells();
  const bool anisotropic = anisotropy_ratio < 1;
  if (method == 3 || method == 11)
    return WithIdwPath(idw_weight_code, anisotropic,
                       [this]<idw_path P, bool A>() { ComputeMixedCells<P, A>(); });
  WithIdwPath(idw_weight_code, anisotropic,
              [this]<idw_path P, bool A>() { ComputeIdwCells<P, A>(); });
}

// In parallel into sums per row, which the statistics add in row order, so the sums do
// not depend on the thread count.
void meteointerpol::AddStatistics() {
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r)
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c)
      if (IsActiveCell(r, c))
        statistics->Add(r, c, zone_index[static_cast<int>(zone_grid[r][c])],
                        static_cast<double>(result_grid[r][c]), 1.0);
}

// -- single point --

float meteointerpol::PointValue(double* scratch, float x, float y, float z) {
  if (scenario_use == 1 && scenario_method != 5 && scenario_method != 6) WriteScenarioColumn();
  const bool anisotropic = anisotropy_ratio < 1;
  double xr = x, yr = y;
  if (anisotropic) {
    // The distance from the corner is taken in single precision here.
    const double dx = static_cast<double>(x) - xllcorner, dy = static_cast<double>(y) - yllcorner;
    const float r = static_cast<float>(std::sqrt(dx * dx + dy * dy));
    const rotated_point p = RotateOffset(dx, dy, r, xllcorner, yllcorner, anisotropy_slope);
    xr = p.x;
    yr = p.y;
  }
  // Limited before the conversion: a point far outside the raster takes the edge cell.
  auto cells = [](double v, int most) { return v > -1.0 ? std::min(v, 1.0 * most) : -1.0; };
  const double rows_up = cells((static_cast<double>(y) - yllcorner) / cellsize, nrows);
  const double cols_right = cells((static_cast<double>(x) - xllcorner) / cellsize, ncols);
  const int row = std::clamp(nrows - static_cast<int>(rows_up), 1, nrows);
  const int col = std::clamp(static_cast<int>(cols_right) + 1, 1, ncols);

  auto idw = [&] {
    return anisotropic ? AnisotropicIdwValue(0, scratch, xr, yr) : IdwValue(0, scratch, x, y);
  };
  float v = MissingMarker();  // method 9 has no stations
  switch (method) {
    case 1:
      v = idw();
      break;
    case 2:
    case 10:
      v = RegressionValue(row, col, x, y, z);
      break;
    case 3:
    case 11:
      v = MixRegressionIdw(RegressionValue(row, col, x, y, z), idw(), idw_fraction, -input_nodata);
      break;
    case 12:
      v = ThiessenLapseValue(x, y, z, lapse_rate);
      break;
    case 4:
      v = ThiessenValue(0, scratch, x, y);
      break;
    case 5:
    case 6: {
      v = BilinearValue(0, row, col, scratch, xr, yr);
      if (method == 5 || v < -input_nodata) break;
      const float gradient = BilinearValue(1, row, col, scratch, xr, yr);
      v = gradient < -input_nodata ? MissingMarker() : v + elevation_grid[row][col] * gradient;
      break;
    }
    case 7:
    case 8:
      v = ThiessenValue(0, scratch, cell_x[row][col], cell_y[row][col]);
      break;
    default:
      break;
  }
  if (v < -input_nodata) return v;
  v = ScaleAndLimit(v, PostParams());
  if (scenario_use == 1) {
    const float s = ScenarioValue(row, col, x, y);
    v = scenario_method == 1 || scenario_method == 6 ? v + s : v * s;
  }
  return v;
}
