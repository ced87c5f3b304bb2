// Correction of measured precipitation for the catch deficit of the gauges.
//
// The factor grows linearly with wind speed, with one constant and slope for rain and
// another pair for snow; a temperature strictly above the threshold means rain. With the
// regional superposition off, the precipitation interpolator's station values are
// corrected before the interpolation and its elevation regression is re-fitted to
// corrected values sampled at the raster's centre (CorrectStationData); with the
// superposition on, the grid "precipitation" is corrected after it (CorrectGrid).
//
// Section "[precipitation_correction]": do_it (0 = no correction of any kind), the
// threshold temperature, rain constant and slope, snow constant and slope.
// Reads:  the interpolators "precipitation" [mm/step], "temperature" [degC],
//         "wind_speed" [m/s], or grids of these names; the maximum elevation [m].
// Writes: the precipitation interpolator's station values and regression, or the grid
//         "precipitation" in place.
// Ref.:   Sevruk (1982), Methods of correction for systematic error in point
//         precipitation measurement, WMO Operational Hydrology Report 21 (catch ratio
//         as a linear function of wind speed, separately for rain and snow).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "framework/modelobject.h"

class meteointerpol;

namespace precicorr_err {
inline constexpr int unexpected = 103;
}

// -- kernels --

struct catch_params {
  double threshold_temperature = 0;  // [degC] above it: rain
  double rain_constant = 1;          // [-] factor at no wind
  double rain_slope = 0;             // [1/(m/s)]
  double snow_constant = 1;          // [-]
  double snow_slope = 0;             // [1/(m/s)]
};

// Catch factor of a precipitation falling at temperature t [degC] and wind speed w [m/s];
// rain_only: no temperature is known, everything counts as rain.
inline double CatchFactor(double t, double w, bool rain_only, const catch_params& p) noexcept {
  return rain_only || t > p.threshold_temperature ? p.rain_slope * w + p.rain_constant
                                                  : p.snow_slope * w + p.snow_constant;
}

// -- the correction --

class precicorrclass : public modelobject {
 public:
  // interpolators, names: entries 1..n (0 unused); an interpolator may be null when the
  // variable has no interpolator object. error: 0 on success, else the code (never throws).
  precicorrclass(int& error, diagstream* diag, const std::vector<meteointerpol*>& interpolators,
                 const std::vector<std::string>& names, const std::string& control_file_path,
                 float xllcorner, float yllcorner, float cellsize, float nodata_value, int n,
                 int region_count, memory_grid* memory_grids, row_extent* row_extents, int ncols,
                 int nrows, const char* input_dir, const char* output_dir);

  virtual void CorrectStationData();
  virtual void CorrectGrid();
  virtual void SetMaxElevation(float elevation) { max_elevation = elevation; }
  void FreeMemory() override;

  // -- parameters (section) --
  int do_it = 0;
  catch_params factors;

  // -- inputs --
  std::vector<meteointerpol*> interpolators;  // 1..n, not owned
  int interpolator_count = 0;
  const double* station_altitude = nullptr;  // precipitation stations [1..], not owned
  const double* station_x = nullptr;
  const double* station_y = nullptr;
  double* station_value = nullptr;  // corrected in place
  int method = 0;                   // of the precipitation interpolator; 0: not interpolated
  int station_count = 0;
  int region_count = 1;
  float max_elevation = 0;  // [m]
  int precipitation_index = 0, temperature_index = -1, wind_index = -1;
  float** precipitation_grid = nullptr;  // not owned
  float** temperature_grid = nullptr;
  float** wind_grid = nullptr;
  bool no_wind = false, no_temperature = false, not_interpolated = false;

  // -- working copies of the regressions, per region 1..region_count --
  std::vector<float> lower_inversion, upper_inversion;
  std::vector<std::array<float, 4>> intercept, slope;

  // -- scratch of the station correction --
  std::vector<double> station_temperature, station_wind;  // [1..station_count]
  std::vector<double> scratch;                            // for PointValue
  std::array<float, 4> new_intercepts{}, new_slopes{};    // the zones being re-fitted

 protected:
  void ReadSection();
  void FindInputs(const std::vector<std::string>& names);
  // Re-fits the precipitation interpolator's regression to corrected values.
  void RefitRegression();
  // Least-squares line of zone k's corrected values at 11 heights over [lo, hi];
  // false (line kept) with fewer than two heights. mean_factor: the mean of their factors.
  bool RefitZone(int k, double lo, double hi, float xc, float yc, double* mean_factor);
  // Catch factor at the height z [m] of the point (x, y).
  double FactorAt(float x, float y, double z);
  template <bool HasTemperature, bool HasWind>
  void CorrectRows();
  double TemperatureAt(float x, float y, float z);
  double WindAt(float x, float y, float z);
  float ValidMin() const;  // smallest valid precipitation value
};
