// Pieces of the soil model's set-up that need no constructed model: error codes, the
// limits of its subbasins, the conversions of the per-subbasin parameters
// and the number of unsaturated layers of a cold start.
#pragma once

#include <cmath>

#include "framework/subbasin_code.h"

// Error codes of the soil model, each named once.
namespace soil_err {
inline constexpr int zone_code = 3, too_many_subbasins = 4, flow_times = 6, no_cells = 7,
                     control_row = 8, control_column = 9, subbasin_block = 10, stack_layers = 13,
                     soil_type = 32, runoff_missing = 57, control_point_file = 61, method = 91,
                     unexpected = 103, lake_method = 211, lake_without_pond = 212;
}

namespace soil_setup {

inline constexpr int max_zone_code = subbasin_code::max_code;
inline constexpr int max_subbasins = 16000;      // of the ranking
inline constexpr int max_soil_subbasins = 8000;  // of the soil model
inline constexpr double min_recession_hours = 0.001;
inline constexpr float min_recession_min = 0.06f;
inline constexpr double min_per_hour = 60;

// Recession constant of direct runoff or interflow [min] from the value read [h].
inline float RecessionMinutes(float hours) noexcept {
  return hours >= min_recession_hours ? static_cast<float>(hours * min_per_hour)
                                      : min_recession_min;
}

// Baseflow recession constant as stored: its inverse, 0 for a negative value (and +inf
// for 0, which the exponential baseflow turns into Q0 at the surface and 0 below).
inline float InverseRecession(float value) noexcept {
  return value >= 0 ? 1.0f / value : 0.0f;
}

// Unsaturated layers above the initial groundwater layer of a cold start with L layers,
// floor((L - 1) / ini_gw_level) + 1, at most L; ini_gw_level must be above 0.
inline int ColdStartUnsaturatedLayers(int layers, double ini_gw_level) noexcept {
  const double i = std::floor((layers - 1) / ini_gw_level) + 1.4999;
  return i >= layers ? layers : static_cast<int>(i);
}

// Unsaturated layers above a groundwater table `depth` metres below the surface, from the
// layer boundaries p[0] (surface) .. p[L]: the layers whose lower boundary lies above it.
template <class T>
inline int UnsaturatedLayersAbove(const T* p, int layers, double depth) noexcept {
  int i = 0;
  while (i < layers && depth > static_cast<double>(p[0]) - p[i + 1]) ++i;
  return i;
}

}  // namespace soil_setup
