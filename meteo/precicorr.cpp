// Precipitation correction: the section, the lookup of precipitation, temperature and
// wind speed, the station correction with the re-fit of the precipitation regression,
// and the grid correction.
#include "meteo/precicorr.h"

#include <algorithm>
#include <cmath>

#include "meteo/meteoint.h"

namespace {

// -- constants --

constexpr int sampling_intervals = 10;       // heights of a zone's re-fit: 11
// The crossing height of zones 2 and 3 is divided by their slope difference, so almost equal
// slopes would throw it far off.
constexpr double min_slope_change = 0.0001;  // zones 2 and 3 nearly parallel: no crossing

}  // namespace

// -- section --

precicorrclass::precicorrclass(int& error, diagstream* diag,
                               const std::vector<meteointerpol*>& interpolators,
                               const std::vector<std::string>& names,
                               const std::string& control_file_path, float xllcorner,
                               float yllcorner, float cellsize, float nodata_value, int n,
                               int region_count, memory_grid* memory_grids, row_extent* row_extents,
                               int ncols, int nrows, const char* input_dir, const char* output_dir)
    : modelobject(diag, control_file_path, 0, input_dir, output_dir) {
  error = 0;
  // Codes thrown as int reach the caller through error, and any other exception becomes the code
  // unexpected, so nothing thrown in this block leaves the constructor.
  try {
    name = "precipitation_correction";
    this->xllcorner = xllcorner;
    this->yllcorner = yllcorner;
    this->cellsize = cellsize;
    this->nodata_value = nodata_value;
    this->memory_grids = memory_grids;
    this->row_extents = row_extents;
    this->ncols = ncols;
    this->nrows = nrows;
    this->interpolators = interpolators;
    // Entries 1..n must exist for the lookups below; a shorter list is filled with null, which
    // they take as no interpolator. A negative n counts as 0.
    this->interpolators.resize(static_cast<std::size_t>(std::max(n, 0)) + 1, nullptr);
    interpolator_count = std::max(n, 0);
    this->region_count = std::max(region_count, 1);
    ReadSection();
    // With do_it at 0 the inputs stay unset, which is harmless because both corrections return
    // before touching them.
    if (do_it != 0) FindInputs(names);
  } catch (int code) {
    error = code;
  } catch (...) {
    error = precicorr_err::unexpected;
  }
  // Still open only when the reading was broken off by an exception; ReadSection clears the
  // pointer after its own close, so the file is not closed twice.
  if (control_file) {
    std::fclose(control_file);
    control_file = nullptr;
  }
}

void precicorrclass::ReadSection() {
  control_file = std::fopen(control_file_path.c_str(), "r");
  if (!control_file) Fatal("error opening " + control_file_path, err::control_file_open);
  FindSection("[precipitation_correction]", 1);
  do_it = ReadInt("do_it fuer ");
  factors.threshold_temperature = ReadDouble("Grenztemperatur fuer ");
  factors.rain_constant = ReadDouble("Konstante Regen fuer ");
  factors.rain_slope = ReadDouble("Anstieg Regen fuer ");
  factors.snow_constant = ReadDouble("Konstante Schnee fuer ");
  factors.snow_slope = ReadDouble("Anstieg Schnee fuer ");
  const int closed = std::fclose(control_file);
  // Cleared before the result is tested, since the failure path ends in the constructor's cleanup,
  // which closes any file still set.
  control_file = nullptr;
  if (closed != 0) Fatal("error closing" + control_file_path, err::control_file_close);
}

// Decides between the two ways of correcting. If precipitation has no interpolator, or temperature
// or wind speed exists only as a grid, not_interpolated is set and the station correction stays
// off, which leaves the grid correction.
void precicorrclass::FindInputs(const std::vector<std::string>& names) {
  const std::size_t regions = static_cast<std::size_t>(region_count) + 1;
  lower_inversion.assign(regions, 0.f);
  upper_inversion.assign(regions, 0.f);
  intercept.assign(regions, {});
  slope.assign(regions, {});

  // Position of a variable among the interpolators, 0 when it has none.
  auto position = [&](const char* variable) {
    for (int i = 1; i <= interpolator_count && i < static_cast<int>(names.size()); ++i)
      if (names[static_cast<std::size_t>(i)] == variable &&
          interpolators[static_cast<std::size_t>(i)])
        return i;
    return 0;
  };
  precipitation_index = position("precipitation");
  if (precipitation_index == 0) {
    // The index falls back to the last interpolator, whose nodata value then serves ValidMin; with
    // no interpolators it is 0 and ValidMin uses the raster's nodata value.
    not_interpolated = true;
    precipitation_index = interpolator_count;
  }
  precipitation_grid = memory_grids[RequireGrid("precipitation")].grid;

  // Temperature and wind speed: an interpolator, else a grid of the name, else none.
  auto find = [&](const char* variable, int& index, float**& grid, bool& none) {
    index = position(variable);
    const int entry = FindGrid(variable);
    if (index == 0 && entry > 0) {
      not_interpolated = true;
      index = interpolator_count;
    }
    if (entry > 0) {
      grid = memory_grids[entry].grid;
    } else {
      // A variable without a grid of its name counts as absent, whatever position returned. The
      // index -1 also keeps stations_of from looking up an interpolator.
      index = -1;
      none = true;
    }
  };
  find("temperature", temperature_index, temperature_grid, no_temperature);
  find("wind_speed", wind_index, wind_grid, no_wind);
  // From here on precipitation_index denotes the precipitation interpolator itself. On the early
  // return the station pointers stay null, and CorrectStationData tests the same flag before using
  // them.
  if (not_interpolated) return;

  const meteointerpol& p = *interpolators[static_cast<std::size_t>(precipitation_index)];
  method = p.method;
  if (method == 2 || method == 10) {
    // These two methods get no station arrays: CorrectStationData skips its station loop for them
    // and goes straight to the regression.
    station_count = 1;
  } else {
    station_count = p.station_count[0];
    station_altitude = p.station_altitude[0].data();
    station_x = p.station_x[0].data();
    station_y = p.station_y[0].data();
    station_value =
        interpolators[static_cast<std::size_t>(precipitation_index)]->station_value[0].data();
  }
  station_temperature.assign(static_cast<std::size_t>(station_count) + 1, 0.0);
  station_wind.assign(static_cast<std::size_t>(station_count) + 1, 0.0);

  // One scratch array for every PointValue of a step, sized for the largest station set.
  auto stations_of = [&](int index) {
    return index >= 1 ? interpolators[static_cast<std::size_t>(index)]->station_count[0] : 0;
  };
  const int largest =
      std::max({stations_of(wind_index), station_count, stations_of(temperature_index)});
  scratch.assign(static_cast<std::size_t>(largest) + 1, 0.0);
}

// -- station correction --

double precicorrclass::TemperatureAt(float x, float y, float z) {
  // Values below -input_nodata count as missing. They are replaced by threshold + 1 because
  // CatchFactor takes only temperatures strictly above the threshold as rain.
  meteointerpol& t = *interpolators[static_cast<std::size_t>(temperature_index)];
  const float v = t.PointValue(scratch.data(), x, y, z);
  // Without a temperature the value counts as rain.
  return v < -t.input_nodata ? factors.threshold_temperature + 1 : v;
}

double precicorrclass::WindAt(float x, float y, float z) {
  meteointerpol& w = *interpolators[static_cast<std::size_t>(wind_index)];
  const float v = w.PointValue(scratch.data(), x, y, z);
  // A missing wind speed counts as calm, so the factor reduces to the constant of rain or snow.
  return v < -w.input_nodata ? 0.0 : v;
}

// Multiplies the station values in place and then re-fits the regression, so it may run only once
// for each set of values; a second run on the same set would apply the factor twice.
void precicorrclass::CorrectStationData() {
  if (do_it == 0 || not_interpolated) return;
  meteointerpol& p = *interpolators[static_cast<std::size_t>(precipitation_index)];
  if (method != 2 && method != 10) {
    const double valid_min = -p.input_nodata;
    for (int i = 1; i <= station_count; ++i) {
      const float x = static_cast<float>(station_x[i]), y = static_cast<float>(station_y[i]),
                  z = static_cast<float>(station_altitude[i]);
      station_temperature[i] =
          no_temperature ? factors.threshold_temperature + 1 : TemperatureAt(x, y, z);
      station_wind[i] = no_wind ? 0.0 : WindAt(x, y, z);
      // Missing values are left as they are; multiplied, they could rise above the limit and pass
      // as measurements.
      if (station_value[i] >= valid_min)
        station_value[i] *=
            CatchFactor(station_temperature[i], station_wind[i], no_temperature, factors);
    }
    // Corrected values may differ where the measured ones were equal.
    p.UpdateAllEqual(0);
  }
  if (method == 2 || method == 3 || method == 10 || method == 11) RefitRegression();
}

// -- re-fit --

double precicorrclass::FactorAt(float x, float y, double z) {
  const double t = no_temperature ? factors.threshold_temperature + 1
                                  : TemperatureAt(x, y, static_cast<float>(z));
  const double w = no_wind ? 0.0 : WindAt(x, y, static_cast<float>(z));
  return CatchFactor(t, w, no_temperature, factors);
}

bool precicorrclass::RefitZone(int k, double lo, double hi, float xc, float yc,
                               double* mean_factor) {
  // Written as a negation so that a NaN limit is refused as well.
  if (!(hi > lo)) return false;
  const double a = intercept[1][k], b = slope[1][k];
  const double step = (hi - lo) / sampling_intervals;
  double n = 0, sz = 0, sc = 0, szc = 0, szz = 0, sf = 0;
  for (double z = lo; z <= hi; z += step) {
    const double f = FactorAt(xc, yc, z);
    const double c = (a + b * z) * f;
    n += 1;
    sz += z;
    sc += c;
    szc += z * c;
    szz += z * z;
    sf += f;
  }
  // With a single height the denominator n * szz - sz * sz is zero.
  if (n < 2) return false;
  const float new_slope = static_cast<float>((n * szc - sz * sc) / (n * szz - sz * sz));
  new_slopes[k] = new_slope;
  new_intercepts[k] = static_cast<float>((sc - new_slope * sz) / n);
  if (mean_factor) *mean_factor = sf / n;
  return true;
}

// Takes the current regression of the interpolator, fits the corrected lines zone by zone, makes
// them meet at the inversions where it can, and writes the result back.
void precicorrclass::RefitRegression() {
  meteointerpol& p = *interpolators[static_cast<std::size_t>(precipitation_index)];
  regression_params& g = p.regression[1];
  lower_inversion[1] = g.lower_inversion;
  upper_inversion[1] = g.upper_inversion;
  for (int k = 1; k <= 3; ++k) {
    intercept[1][k] = g.intercept[k];
    slope[1][k] = g.slope[k];
  }
  if (g.intercept[1] < -p.input_nodata) return;  // no regression in this record

  // Starting from the uncorrected lines means that a zone RefitZone refuses, or that is not fitted
  // at all, keeps its old line.
  new_intercepts = intercept[1];
  new_slopes = slope[1];
  const float z1 = lower_inversion[1];
  float z2 = upper_inversion[1];
  const float xc = xllcorner + static_cast<float>(ncols) * cellsize * 0.5f;
  const float yc = yllcorner + static_cast<float>(nrows) * cellsize * 0.5f;
  // The factor of the lowest zone scales the trend.
  double trend_factor = 1;
  // Zone 1 exists only with a lower inversion above 0; otherwise zone 2 starts at the ground and
  // is the lowest zone.
  if (z1 > 0)
    RefitZone(1, 0, z1, xc, yc, &trend_factor);
  else
    RefitZone(2, 0, z2, xc, yc, &trend_factor);
  // Depends on SetMaxElevation having been called before: unless the highest cell lies above the
  // upper inversion, zone 3 is not fitted.
  const bool zone3 = max_elevation > z2 && RefitZone(3, z2, max_elevation, xc, yc, nullptr);

  std::array<float, 4>& a = new_intercepts;
  std::array<float, 4>& b = new_slopes;
  // Zone 2 as the line from zone 1's corrected value at z1 to the corrected value v at z.
  auto join = [&](double z, double v) {
    const float v1 = a[1] + b[1] * z1;
    // Callers make sure that z differs from z1. With zone 1 as 1 + 0.005 z, z1 = 400 and v = 5 at
    // z = 900, v1 is 3, so the slope is 2 / 500 = 0.004 and the intercept 1 + 0.001 * 400 = 1.4.
    b[2] = static_cast<float>((v - v1) / (z - z1));
    a[2] = static_cast<float>(a[1] + (static_cast<double>(b[1]) - b[2]) * z1);
  };
  if (z1 > 0) {
    if (zone3) {
      // Zone 2 joins zone 1 at z1 with zone 3 at z2; with z2 = z1 it has no cells.
      if (z2 != z1) join(z2, a[3] + b[3] * z2);
    } else {
      // Zone 3 has no cells: zone 2 reaches up to the highest cell, and its corrected
      // value there closes the line.
      const double top = std::min(z2, max_elevation);
      const double uncorrected = static_cast<double>(intercept[1][2]) + slope[1][2] * top;
      if (top > z1) {
        join(top, uncorrected * FactorAt(xc, yc, top));
      } else {
        // Nothing of zone 2 lies above z1, so there is no second point for a line and zone 1's
        // line simply goes on.
        a[2] = a[1];
        b[2] = b[1];
      }
    }
  } else if (zone3 && std::fabs(b[3] - b[2]) > min_slope_change) {
    // The upper inversion moves to where the corrected zones 2 and 3 meet.
    z2 = (a[2] - a[3]) / (b[3] - b[2]);
  }
  // The trend's departure from intercept 1 takes the lowest zone's mean factor; its base
  // follows intercept 1.
  if (g.has_trend) {
    // With base 2, old intercept 1.5, corrected intercept 1.8 and f = 1.2, the new base is 1.8 +
    // 1.2 * 0.5 = 2.4. The old intercept is still needed here, so the working copies are replaced
    // only at the end.
    const double f = trend_factor;
    g.trend_base =
        static_cast<float>(a[1] + f * (static_cast<double>(g.trend_base) - intercept[1][1]));
    g.trend_x = static_cast<float>(f * g.trend_x);
    g.trend_y = static_cast<float>(f * g.trend_y);
  }
  // Changed only when zones 2 and 3 were made to cross: 1 + 0.004 z and 3 + 0.002 z meet at (1 -
  // 3) / (0.002 - 0.004) = 1000.
  g.upper_inversion = z2;
  for (int k = 1; k <= 3; ++k) {
    g.intercept[k] = a[k];
    g.slope[k] = b[k];
  }
  upper_inversion[1] = z2;
  intercept[1] = a;
  slope[1] = b;
}

// -- grid correction --

float precicorrclass::ValidMin() const {
  const std::size_t i = static_cast<std::size_t>(precipitation_index);
  if (precipitation_index >= 1 && i < interpolators.size() && interpolators[i])
    return -interpolators[i]->input_nodata;
  return nodata_value;  // no interpolator at all: nodata cells are the missing ones
}

// The flags are fixed at compile time, so a grid that does not exist is never read and the inner
// loop carries no test for it.
template <bool HasTemperature, bool HasWind>
void precicorrclass::CorrectRows() {
  float** const zone = memory_grids[1].grid;
  float** const grid = precipitation_grid;
  const float valid_min = ValidMin(), nodata = nodata_value;
  const catch_params f = factors;
#pragma omp parallel for schedule(runtime)
  // Each row writes only its own cells, so the rows can run in parallel without locks.
  for (int r = 1; r <= nrows; ++r) {
    for (int c = row_extents[r].first; c <= row_extents[r].last; ++c) {
      const float p = grid[r][c];
      // Cells outside the zones and missing precipitation stay unchanged.
      if (zone[r][c] == nodata || p < valid_min) continue;
      const double t = HasTemperature ? temperature_grid[r][c] : 0.0;
      const double w = HasWind ? wind_grid[r][c] : 0.0;
      grid[r][c] = static_cast<float>(p * CatchFactor(t, w, !HasTemperature, f));
    }
  }
}

// Works in place and does not look at not_interpolated, so the caller must choose one way of
// correcting per step; after a station correction it would apply the factor again.
void precicorrclass::CorrectGrid() {
  if (do_it == 0) return;
  const bool t = !no_temperature && temperature_grid, w = !no_wind && wind_grid;
  if (t && w) return CorrectRows<true, true>();
  if (t) return CorrectRows<true, false>();
  if (w) return CorrectRows<false, true>();
  CorrectRows<false, false>();
}

// -- release --

void precicorrclass::FreeMemory() {
  // To be called after the last station correction, which indexes these vectors without checking
  // their size.
  station_temperature.clear();
  station_wind.clear();
  scratch.clear();
  lower_inversion.clear();
  upper_inversion.clear();
  intercept.clear();
  slope.clear();
  modelobject::FreeMemory();
}
