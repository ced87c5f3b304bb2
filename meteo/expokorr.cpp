// Radiation correction: the section, the set-up of its grids, the step over the parts of
// the sun path, the cast-shadow tracing and the release.
#include "meteo/expokorr.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "framework/grid_ids.h"

namespace {

// -- constants --

constexpr double min_per_hour = 60;
constexpr double hours_per_day = 24;
constexpr float long_interval_min = 720;  // longer intervals keep a night temperature
constexpr float solar_constant_W_per_m2 = 1367;
constexpr float clear_sky_transmissivity = 0.86f;  // [-] of the beam per air mass unit
constexpr float air_mass_scale = 0.9f;             // [-] air masses per 1/cos(zenith)
constexpr double lowest_sun_rad = 0.017;           // about 1 degree: no beam below
constexpr long part_stamp_per_hour = 10;           // name stamp of a part: 10 * hour + part
constexpr double deg_to_rad = teilmodellklasse::pi_value / 180;

// Quadrant bounds of the sun's azimuth and the diagonal that separates the stepping of the
// shadow rays by columns from that by rows.
constexpr double east_rad = 1.570796326795;
constexpr double south_rad = 3.14159265359;
constexpr double west_rad = 4.7123889803850005;
constexpr double diagonal_cos = 0.707106781;

}  // namespace

// -- kernels --

namespace expokorr {

shadow_steps ShadowSteps(double azimuth, double elevation, int nrows, int ncols,
                         float cellsize) noexcept {
  shadow_steps s;
  if (azimuth <= east_rad) {
    s.dir_col = 1, s.dir_row = 1;
  } else if (azimuth <= south_rad) {
    s.dir_col = 1, s.dir_row = -1;
  } else if (azimuth <= west_rad) {
    s.dir_col = -1, s.dir_row = -1;
  } else {
    s.dir_col = -1, s.dir_row = 1;
  }
  const double sin_a = std::sin(azimuth), cos_a = std::cos(azimuth);
  const double rise = std::tan(elevation);
  s.east_west = std::fabs(cos_a) <= diagonal_cos;
  if (s.east_west) {
    s.trace_col_rate = ncols;
    s.trace_row_rate = static_cast<int>(std::fabs(ncols * cos_a / sin_a));
    s.drop = static_cast<float>(rise * std::fabs(cellsize / sin_a));
  } else {
    s.trace_row_rate = nrows;
    s.trace_col_rate = static_cast<int>(std::fabs(nrows * sin_a / cos_a));
    s.drop = static_cast<float>(rise * std::fabs(cellsize / cos_a));
  }
  return s;
}

namespace {

// One ray from a starting cell, away from the sun, until it leaves the raster; mark(row,
// col, shaded) takes each model-area cell it passes.
template <class Mark>
void TraceRay(const shadow_terrain& t, const shadow_steps& s, int row, int col,
              Mark&& mark) noexcept {
  const int main_count = s.east_west ? t.ncols : t.nrows;
  const int cross_rate = s.east_west ? s.trace_row_rate : s.trace_col_rate;
  const int col_step = -s.dir_col, row_step = s.dir_row;
  float height = t.elevation[row][col];
  int error = -(main_count / 2);
  for (;;) {
    height -= s.drop;
    if (s.east_west)
      col += col_step;
    else
      row += row_step;
    error += cross_rate;
    if (error >= 0) {
      error -= main_count;
      if (s.east_west)
        row += row_step;
      else
        col += col_step;
    }
    if (row < 1 || row > t.nrows || col < 1 || col > t.ncols) return;
    if (t.zone[row][col] == t.nodata) continue;
    const float ground = t.elevation[row][col];
    if (height > ground) {
      mark(row, col, true);
    } else {
      mark(row, col, false);
      height = ground;
    }
  }
}

// The rays in trace order: one per row from the sun-side column, farthest row first; then
// one per column of the sun-side row, the sun-side corner last.
struct ray_order {
  int column_rays = 0, count = 0;
  int sun_col = 0, sun_row = 0, far_col = 0, far_row = 0, dir_col = 0, dir_row = 0;
  ray_order(const shadow_terrain& t, const shadow_steps& s)
      : column_rays(t.nrows - 1),
        count(t.nrows - 1 + t.ncols),
        sun_col(s.dir_col == 1 ? t.ncols : 1),
        sun_row(s.dir_row == 1 ? 1 : t.nrows),
        far_col(s.dir_col == 1 ? 1 : t.ncols),
        far_row(s.dir_row == 1 ? t.nrows : 1),
        dir_col(s.dir_col),
        dir_row(s.dir_row) {}
  void Start(int k, int& row, int& col) const {
    if (k < column_rays) {
      row = far_row - k * dir_row;
      col = sun_col;
    } else {
      row = sun_row;
      col = far_col + (k - column_rays) * dir_col;
    }
  }
};

}  // namespace

shadow_steps TraceCastShadows(const shadow_terrain& t, double azimuth, double elevation,
                              float** shadow) noexcept {
  const shadow_steps s = ShadowSteps(azimuth, elevation, t.nrows, t.ncols, t.cellsize);
  const ray_order order(t, s);
  for (int k = 0; k < order.count; ++k) {
    int row = 0, col = 0;
    order.Start(k, row, col);
    TraceRay(t, s, row, col, [&](int r, int c, bool shaded) { shadow[r][c] = shaded ? 1 : 0; });
  }
  return s;
}

shadow_steps TraceCastShadows(const shadow_terrain& t, double azimuth, double elevation,
                              float** shadow, std::vector<int>& ray_marks) noexcept {
  // One thread gains nothing from the marks and pays for their atomic updates.
  if (omp_get_max_threads() == 1) return TraceCastShadows(t, azimuth, elevation, shadow);
  const shadow_steps s = ShadowSteps(azimuth, elevation, t.nrows, t.ncols, t.cellsize);
  const ray_order order(t, s);
  const std::size_t stride = static_cast<std::size_t>(t.ncols) + 1;
  int* const marks = ray_marks.data();
  // Neighbouring rays pass the same cache lines of marks: each thread takes bands of many
  // rays, so that threads meet only at the edges of their bands.
  const int band = std::max(16, order.count / (4 * omp_get_max_threads()));
#pragma omp parallel
  {
    // Rays cross in any order here; each cell keeps the mark of the ray latest in trace
    // order (ray number times 2, plus 1 when shaded), so the result is that of the serial
    // order at any thread count.
#pragma omp for schedule(dynamic, band)
    for (int k = 0; k < order.count; ++k) {
      int row = 0, col = 0;
      order.Start(k, row, col);
      const int base = 2 * (k + 1);
      TraceRay(t, s, row, col, [&](int r, int c, bool shaded) {
        std::atomic_ref<int> cell(marks[static_cast<std::size_t>(r) * stride + c]);
        const int mark = base + (shaded ? 1 : 0);
        int seen = cell.load(std::memory_order_relaxed);
        while (seen < mark && !cell.compare_exchange_weak(seen, mark, std::memory_order_relaxed)) {
        }
      });
    }
#pragma omp for schedule(static)
    for (int r = 1; r <= t.nrows; ++r) {
      int* const row_marks = marks + static_cast<std::size_t>(r) * stride;
      for (int c = 1; c <= t.ncols; ++c) {
        if (row_marks[c] == 0) continue;
        shadow[r][c] = static_cast<float>(row_marks[c] & 1);
        row_marks[c] = 0;
      }
    }
  }
  return s;
}

}  // namespace expokorr

// -- section --

expokorrklasse::expokorrklasse(int& error, diagstream* diag, const std::string& section_name,
                               const std::string& control_file_path, const submodel_settings& run,
                               int substeps)
    : teilmodellklasse(diag, section_name, control_file_path, run, substeps) {
  error = 0;
  try {
    if (flow_control != 0) {
      *diag << "file expokorr, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
      ReadSection();
    }
    SetUp();
  } catch (int code) {
    error = code;
  } catch (...) {
    error = expokorr_err::unexpected;
  }
  if (control_file != nullptr) {  // a line was missing
    std::fclose(control_file);
    control_file = nullptr;
  }
}

expokorrklasse::~expokorrklasse() {
  Release();
}

void expokorrklasse::ReadSection() {
  method = ReadInt("methode of correction for ");
  tkorr_file = ReadWord("name of the TKORR-Grid for");
  tkorr_writecode = ReadInt("Writegrid TKORR for ");
  spreizfaktor = ReadFloat("spreizfaktor for Tkorr for ");
  exkorr_file = ReadWord("name of the EXKORR-Grids for");
  exkorr_writecode = ReadInt("Writegrid EXKORR for ");
  shape_file = ReadWord("name of the SHAPE-Grid for");
  shape_writecode = ReadInt("Writegrid SHAPE for ");
  timesteps = ReadInt("number if timesteps for ");
  splittings = ReadInt("number of splittings for ");
  if (method < 1 || method > 4) method = 2;
  if (splittings < 1)
    Fatal("error in control file, number of splittings for " + name + " must be 1 or more, not " +
              std::to_string(splittings),
          err::control_file);
  const int failed = std::fclose(control_file);
  control_file = nullptr;
  if (failed != 0)
    Fatal("error closing control file " + control_file_path, err::control_file_close);
}

// -- set-up --

void expokorrklasse::SetUp() {
  if (flow_control != 0) {
    elevation = memory_grids[RequireGrid(grid_id::elevation_model)].grid;
    slope_aspect = memory_grids[RequireGrid(grid_id::slope_aspect)].grid;
    slope_angle = memory_grids[RequireGrid(grid_id::slope_angle)].grid;
    if (const int i = FindGrid(grid_id::sunshine_duration); i > 0)
      sunshine_duration = memory_grids[i].grid;
  }
  temperature_index = FindGrid(grid_id::temperature);
  if (temperature_index == 0) temperature_index = FindGrid(grid_id::temperature_14);
  if (temperature_index > 0)
    temperature = memory_grids[temperature_index].grid;
  else
    temperature_index = -1;
  if (const int i = FindGrid(grid_id::mpi_regions); i > 0) mpi_regions = memory_grids[i].grid;

  if (flow_control != 0) {
    radiation_correction_index = RegisterOwnGrid(radiation_correction, exkorr_file,
                                                 grid_id::radiation_correction, exkorr_writecode);
    shadow_index = RegisterOwnGrid(shadow, shape_file, grid_id::shadow, shape_writecode);
    if (CastsShadows())
      ray_marks.assign(
          (static_cast<std::size_t>(nrows) + 1) * (static_cast<std::size_t>(ncols) + 1), 0);
    step_counter = timesteps;  // the first step computes
    if (CorrectsTemperature() && temperature != nullptr)
      corr_temperature_index =
          RegisterOwnGrid(corr_temperature, tkorr_file, grid_id::corr_temperature, tkorr_writecode);
    exkorr_file.clear();
    shape_file.clear();
    tkorr_file.clear();
  }

  if (time_step > long_interval_min) {
    if (temperature != nullptr) {
      owns_temperature_night = true;
      temperature_night_index = RegisterOwnGrid(temperature_night, "$$temperature_night$$",
                                                grid_id::temperature_night, 0);
    }
  } else {
    temperature_night = temperature;
    temperature_night_index = temperature_index;
  }
}

// A grid of the whole raster, 0 in the model area and nodata outside, in the next free
// registry entry.
int expokorrklasse::RegisterOwnGrid(float**& grid, const std::string& file_name,
                                    const std::string& identifier, int writecode) {
  grid = matrix(1, nrows, 1, ncols);
#pragma omp parallel for schedule(static)
  for (int r = 1; r <= nrows; ++r)
    for (int c = 1; c <= ncols; ++c)
      grid[r][c] = reference_grid[r][c] == nodata_value ? nodata_value : 0;
  const int index = FreeGridIndex();
  if (index >= registry_size)
    Fatal("no free grid left " + std::to_string(registry_size), err::registry_full);
  RegisterGrid(index, file_name, grid, nullptr, 0, identifier, writecode);
  return index;
}

// -- step --

template <class OnActive, class OnOther>
void expokorrklasse::ForEachExtentCell(OnActive&& on_active, OnOther&& on_other) {
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      if (IsActiveCell(r, c))
        on_active(r, c);
      else
        on_other(r, c);
    }
  }
}

void expokorrklasse::TimeStep(long step_hour, long step_day, long step_month, long step_year) {
  if (owns_temperature_night)
    ForEachActiveCell([&](int r, int c) { temperature_night[r][c] = temperature[r][c]; });
  if (flow_control == 0) return;
  if (step_counter < timesteps) {
    ++step_counter;
    // The ratio stays, the temperature does not: readers of "corr_temperature" bind it in
    // place of "temperature".
    FillCorrTemperature();
    return;
  }
  step_counter = 1;
  teilmodellklasse::TimeStep(step_hour, step_day, step_month, step_year);
  Compute(step_hour);
  FillCorrTemperature();
  WriteGridOutput(radiation_correction_index);
  if (corr_temperature != nullptr) WriteGridOutput(corr_temperature_index);
}

// The ratio over the parts of the interval that ends with the step.
void expokorrklasse::Compute(long step_hour) {
  horizontal_sum = 0;
  double rise = -1, set = -1;
  const sun_cycle cycle =
      SunriseSunset(day, static_cast<int>(month), year, rise, set, latitude, longitude);
  ForEachActiveCell([&](int r, int c) { radiation_correction[r][c] = 0; });

  const float interval_hours = static_cast<float>(time_step / min_per_hour);
  const float step_end = static_cast<float>(step_hour) + min_to_int_end_hours;
  const float n = static_cast<float>(splittings);
  split_hours = interval_hours / n;
  first_sub_time = step_end - interval_hours * (1 - 0.5f / n) + time_shift;
  const expokorr::shadow_terrain terrain{elevation, reference_grid, nodata_value,
                                         nrows,     ncols,          cellsize};
  for (int part = 0; part < splittings; ++part) {
    sub_time = first_sub_time + static_cast<float>(part) * split_hours;
    const float cos_zenith = SunOfPart(cycle, rise, set);
    horizontal_sum += beam * cos_zenith;
    if (!shadow_clear) ForEachActiveCell([&](int r, int c) { shadow[r][c] = 0; });
    shadow_clear = true;
    if (night_step == 0 && CastsShadows()) {
      expokorr::TraceCastShadows(terrain, sun_azimuth, sun_elevation, shadow, ray_marks);
      shadow_clear = false;
    }
    if (beam > 0) {
      if (sunshine_duration != nullptr)
        AddPart<true>(cos_zenith);
      else
        AddPart<false>(cos_zenith);
    }
    WriteGridOutputStamped(shadow_index, part_stamp_per_hour * step_hour + part,
                           part == splittings - 1);
  }

  const float sum = horizontal_sum, nodata = nodata_value;
  ForEachActiveCell([&](int r, int c) {
    // A cell without slope or aspect counts as flat and open.
    const bool flat = slope_angle[r][c] == nodata || slope_aspect[r][c] == nodata;
    radiation_correction[r][c] = sum > 0 ? (flat ? 1.f : radiation_correction[r][c] / sum) : 0;
  });
}

expokorrklasse::part_daylight expokorrklasse::PartDaylight(sun_cycle cycle, double rise, double set,
                                                           float sub_time, float part_hours) {
  part_daylight p;
  const float end = sub_time + part_hours / 2;
  p.split = DaylightSplit(cycle, rise, set, end, part_hours);
  // The part on the clock of its day, as the split sees it.
  double clock_end = std::fmod(static_cast<double>(end), hours_per_day);
  if (clock_end <= 0) clock_end += hours_per_day;
  const double centre = clock_end - part_hours / 2.0;
  const double t =
      centre - 0.5 * part_hours * p.split.night_fraction + p.split.hours_before_sunrise;
  p.sun_time = std::fmod(t + hours_per_day, hours_per_day);
  return p;
}

// Sun position and clear-sky beam of the current part into the solar fields.
float expokorrklasse::SunOfPart(sun_cycle cycle, double rise, double set) {
  const part_daylight p = PartDaylight(cycle, rise, set, sub_time, split_hours);
  sunrise = p.split.sunrise;
  sunset = p.split.sunset;
  hours_before_sunrise = p.split.hours_before_sunrise;
  hours_after_sunset = p.split.hours_after_sunset;
  night_fraction = p.split.night_fraction;
  day_fraction = p.split.day_fraction;
  night_step = p.split.night_step;
  beam = 0;
  sun_azimuth = 0;
  if (night_step == 1) return 1;
  SunPosition(day, static_cast<int>(month), year, sun_azimuth, sun_elevation, latitude, longitude,
              p.sun_time);
  sun_zenith = pi_value / 2 - sun_elevation;
  const float cos_zenith = static_cast<float>(std::cos(sun_zenith));
  if (sun_elevation > lowest_sun_rad)
    beam = split_hours * day_fraction * solar_constant_W_per_m2 *
           std::pow(clear_sky_transmissivity, air_mass_scale / cos_zenith);
  return cos_zenith;
}

// Adds the current part's beam on every unshaded slope.
template <bool WithSunshine>
void expokorrklasse::AddPart(float cos_zenith) {
  const expokorr::sun_terms sun{sun_azimuth, std::cos(sun_zenith), std::sin(sun_zenith)};
  const float part_beam = beam;
  ForEachActiveCell([&](int r, int c) {
    if (shadow[r][c] >= 0.5f) return;
    const float cos_incidence = expokorr::CosIncidenceOnSlope(slope_angle[r][c] * deg_to_rad,
                                                              slope_aspect[r][c] * deg_to_rad, sun);
    bool dull = false;
    if constexpr (WithSunshine) dull = sunshine_duration[r][c] < expokorr::dull_sunshine;
    radiation_correction[r][c] += expokorr::SlopeBeam(part_beam, cos_incidence, cos_zenith, dull);
  });
}

// "corr_temperature": the step's temperature, corrected with the last ratio where the
// sunshine is known; nodata outside the active cells.
void expokorrklasse::FillCorrTemperature() {
  if (corr_temperature == nullptr) return;
  const float nodata = nodata_value;
  const auto outside = [&](int r, int c) { corr_temperature[r][c] = nodata; };
  if (sunshine_duration == nullptr) {
    ForEachExtentCell([&](int r, int c) { corr_temperature[r][c] = temperature[r][c]; }, outside);
    return;
  }
  const bool beam_in_interval = horizontal_sum > 0;
  const float spread = spreizfaktor;
  ForEachExtentCell(
      [&](int r, int c) {
        corr_temperature[r][c] =
            expokorr::CorrectedTemperature(temperature[r][c], radiation_correction[r][c],
                                           sunshine_duration[r][c], spread, beam_in_interval);
      },
      outside);
}

float** expokorrklasse::GetRadiationCorrection() {
  return flow_control == 1 ? radiation_correction : nullptr;
}

// -- release --

void expokorrklasse::Release() {
  auto release = [this](float**& grid, int& index) {
    if (index > 0) UnregisterGrid(index);
    index = -1;
    free_matrix(grid, 1, nrows, 1, ncols);
    grid = nullptr;
  };
  if (owns_temperature_night) {
    release(temperature_night, temperature_night_index);
    owns_temperature_night = false;
  }
  temperature_night = nullptr;
  temperature_night_index = -1;
  release(corr_temperature, corr_temperature_index);
  release(shadow, shadow_index);
  release(radiation_correction, radiation_correction_index);
  ray_marks = {};
}

void expokorrklasse::FreeMemory() {
  Release();
  modelobject::FreeMemory();
}
