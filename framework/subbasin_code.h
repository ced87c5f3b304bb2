// The subbasin a value of the soil model's zone grid "zonegrid_soilmodel" names. The soil
// model ranks its subbasins by it, and every model that reads them rounds alike.
#pragma once

#include <cmath>

namespace subbasin_code {

inline constexpr int max_code = 32767;  // largest code of "zonegrid_soilmodel"

// The value rounded to the nearest whole number; false when it lies outside 0..max_code
// (tested before the conversion, so no value overflows).
inline bool Of(double value, int& code) noexcept {
  const double rounded = std::floor(value + 0.5);
  if (!(rounded >= 0 && rounded <= max_code)) return false;
  code = static_cast<int>(rounded);
  return true;
}

}  // namespace subbasin_code
