// Radiation correction for slope, aspect and the cast shadows of the terrain.
//
// For every cell, the clear-sky beam radiation on the cell's slope (with the cast shadows
// of the terrain) over the sun path of the sub-model's interval, divided by that on an
// unshaded horizontal surface. The interval is split into parts; each part adds its beam
// times the cosine of incidence. Computed every `timesteps` steps; between computations
// the grids keep their values.
//
// Methods (line 3 of the section; any other value runs as 2):
//   1 = cast shadows;  2 = cast shadows and corrected temperature;
//   3 = no shadows;    4 = no shadows, corrected temperature.
// Reads:  "[elevation_model]" [m], "slope_angle" [deg], "slope_aspect" [deg clockwise from
//         north, downslope], "sunshine_duration" [-, 0..1] (optional), "temperature" or
//         else "temperature_14" [degC] (optional).
// Writes: "radiation_correction" [-], "Shadow" [-, 1 = in a cast shadow, per part],
//         "corr_temperature" [degC] (methods 2 and 4, with a temperature),
//         "temperature_night" [degC] (interval above 720 min with a temperature, also
//         when the sub-model is off: the temperature at the start of the step).
// Ref.:   Duffie and Beckman (2013), Solar Engineering of Thermal Processes, 4th ed.,
//         eq. 1.6.3 (incidence on a tilted plane) and 1.8.1 (beam ratio R_b).
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "framework/teilmodellklasse.h"

namespace expokorr_err {
inline constexpr int unexpected = 103;
}

// -- kernels --

namespace expokorr {

inline constexpr float max_slope_gain = 5;          // beam on a slope per horizontal beam, at most
inline constexpr float lowest_ratio = 0.2f;         // below it the temperature sees this ratio
inline constexpr float ln_lowest_ratio = -1.6094f;  // ln 0.2
inline constexpr float dull_sunshine = 0.1f;        // relative sunshine without usable beam

// How the cast-shadow rays step through the raster for one sun position. Rays run away
// from the sun: one cell per step in the main direction, and in the other direction
// whenever the integer error term allows (Bresenham).
struct shadow_steps {
  int dir_col = 1;         // +1: sun in the east (rays run west), -1: in the west
  int dir_row = 1;         // +1: sun in the north (rays run south), -1: in the south
  bool east_west = true;   // main direction: columns (else rows)
  int trace_col_rate = 0;  // columns per `trace_row_rate` rows, and the reverse
  int trace_row_rate = 0;
  float drop = 0;  // fall of the ray per main step [unit of the elevation]
};
// Angles [rad]; the azimuth runs clockwise from north.
shadow_steps ShadowSteps(double azimuth, double elevation, int nrows, int ncols,
                         float cellsize) noexcept;

// The terrain the rays run over; rows from the northern edge, columns from the western.
struct shadow_terrain {
  float** elevation = nullptr;  // [m]
  float** zone = nullptr;       // cells holding nodata lie outside the model area
  float nodata = 0;
  int nrows = 0, ncols = 0;
  float cellsize = 0;  // [m]
};
// Sets shadow to 1 at the model-area cells a ray passes above, to 0 at those where it
// meets the terrain; cells outside the model area and the rays' starting cells keep their
// value. Rays start at the sun-side edges; where rays cross, the later one decides.
// This one traces the rays one after the other.
shadow_steps TraceCastShadows(const shadow_terrain& terrain, double azimuth, double elevation,
                              float** shadow) noexcept;
// The same result with the rays in parallel. ray_marks: (nrows + 1) * (ncols + 1) zeros
// (row-major, index 0 unused), left as zeros.
shadow_steps TraceCastShadows(const shadow_terrain& terrain, double azimuth, double elevation,
                              float** shadow, std::vector<int>& ray_marks) noexcept;

// The sun of one part, as the incidence on every cell needs it.
struct sun_terms {
  double azimuth;     // [rad]
  double cos_zenith;  // [-]
  double sin_zenith;  // [-]
};
// Cosine of the angle of incidence on a plane of the given slope and aspect [rad],
// Duffie and Beckman (2013) eq. 1.6.3 in zenith and azimuth angles.
inline float CosIncidenceOnSlope(double slope, double aspect, const sun_terms& sun) noexcept {
  return static_cast<float>(std::cos(slope) * sun.cos_zenith +
                            std::cos(sun.azimuth - aspect) * std::sin(slope) * sun.sin_zenith);
}

// Beam on a cell's slope in one part [Wh/m2]: none on a slope facing away; on a cell with
// almost no sunshine the horizontal value (its light is diffuse and does not see the
// slope); at most max_slope_gain times the horizontal value.
inline float SlopeBeam(float beam, float cos_incidence, float cos_zenith, bool dull) noexcept {
  if (cos_incidence <= 0) return 0;
  const float c = dull ? cos_zenith : cos_incidence;
  const float cap = max_slope_gain * cos_zenith;
  return c <= cap ? beam * c : beam * cap;
}

// Temperature raised or lowered with the logarithm of the radiation ratio [degC], scaled
// by the relative sunshine; ratios up to lowest_ratio count as lowest_ratio. An interval
// without beam on the horizontal leaves the temperature.
inline float CorrectedTemperature(float temperature, float ratio, float sunshine, float spread,
                                  bool beam_in_interval) noexcept {
  if (ratio > lowest_ratio) return spread * std::log(ratio) * sunshine + temperature;
  return beam_in_interval ? temperature + spread * ln_lowest_ratio * sunshine : temperature;
}

}  // namespace expokorr

// -- the sub-model --

class expokorrklasse : public teilmodellklasse {
 public:
  // Never throws past the section head: a failure's code goes to error (0 = success; any
  // other exception 103), and FreeMemory releases what was made. The head's own faults
  // (section, flow control, interval) are thrown by the base.
  expokorrklasse(int& error, diagstream* diag, const std::string& section_name,
                 const std::string& control_file_path, const submodel_settings& run, int substeps);
  ~expokorrklasse() override;
  expokorrklasse(const expokorrklasse&) = delete;
  expokorrklasse& operator=(const expokorrklasse&) = delete;

  void TimeStep(long hour, long day, long month, long year) override;
  // The ratio grid for the evapotranspiration and snow models; null unless method family 1.
  virtual float** GetRadiationCorrection();
  void FreeMemory() override;

  // Day and night split of one part of the sun path, and the local clock hour of the
  // centre of its daylight. sub_time: centre of the part [h, local, any day offset].
  struct part_daylight {
    daylight_split split;
    double sun_time = 0;  // [h] in 0..24
  };
  static part_daylight PartDaylight(sun_cycle cycle, double rise, double set, float sub_time,
                                    float part_hours);

  // -- parameters --
  float spreizfaktor = 0;  // [degC] temperature change per unit of ln(ratio) at full sunshine
  int timesteps = 1;       // steps per computation
  int splittings = 1;      // parts of the interval's sun path
  int exkorr_writecode = 0, shape_writecode = 0, tkorr_writecode = 0;
  std::string exkorr_file, shape_file, tkorr_file;  // cleared once the grids are registered

  // -- inputs, owned by the registry --
  float** elevation = nullptr;          // [m]
  float** slope_angle = nullptr;        // [deg]
  float** slope_aspect = nullptr;       // [deg]
  float** sunshine_duration = nullptr;  // [-]; null when absent
  float** temperature = nullptr;        // [degC]; null when absent
  int temperature_index = -1;

  // -- states, owned here (temperature_night only when owns_temperature_night) --
  float** radiation_correction = nullptr;  // [-]; during a computation the slope beam [Wh/m2]
  float** shadow = nullptr;                // [-]
  float** corr_temperature = nullptr;      // [degC]
  float** temperature_night = nullptr;     // [degC]
  bool owns_temperature_night = false;
  int radiation_correction_index = -1, shadow_index = -1, corr_temperature_index = -1,
      temperature_night_index = -1;
  int step_counter = 0;        // steps since the last computation
  bool shadow_clear = true;    // "Shadow" holds 0 at every active cell
  std::vector<int> ray_marks;  // zeros between tracings (see TraceCastShadows)

  // -- the last computation --
  float split_hours = 0;     // [h] length of a part
  float first_sub_time = 0;  // [h] local centre of the first part
  float sub_time = 0;        // [h] local centre of the current part
  float beam = 0;            // [Wh/m2] clear-sky beam of the current part, normal to the sun
  float horizontal_sum = 0;  // [Wh/m2] beam on the horizontal over the parts

 private:
  void ReadSection();
  void SetUp();
  int RegisterOwnGrid(float**& grid, const std::string& file_name, const std::string& identifier,
                      int writecode);
  bool CastsShadows() const { return method == 1 || method == 2; }
  bool CorrectsTemperature() const { return method == 2 || method == 4; }
  bool IsActiveCell(int r, int c) const {
    return reference_grid[r][c] != nodata_value &&
           (mpi_regions == nullptr ? mpi_region == 0 : mpi_regions[r][c] == mpi_region);
  }
  // Cells of the row extents, rows spread over the threads.
  template <class OnActive, class OnOther>
  void ForEachExtentCell(OnActive&& on_active, OnOther&& on_other);
  template <class OnActive>
  void ForEachActiveCell(OnActive&& on_active) {
    ForEachExtentCell(on_active, [](int, int) {});
  }

  void Compute(long step_hour);
  float SunOfPart(sun_cycle cycle, double rise, double set);  // cos of the zenith, 1 at night
  template <bool WithSunshine>
  void AddPart(float cos_zenith);
  void FillCorrTemperature();
  void Release();
};
