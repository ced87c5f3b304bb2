// The glacier share of a cell, one rule for snow, interception and the soil: the
// "GlacierizedCells" value (0..1) where that grid exists, else 1 on the cells "ice_firn"
// marks as ice (1) or firn (2), else 0. Every drop on a cell goes either to the glacier
// storages (this share) or to the open share that interception and the soil see.
#pragma once

namespace glacier_share {

// A "GlacierizedCells" value; nodata and NaN give 0.
inline float OfGlacierized(float value) noexcept {
  return value > 1 ? 1.0f : value > 0 ? value : 0.0f;
}

// An "ice_firn" value: static glaciers cover their cells whole.
inline float OfIceFirn(float value) noexcept {
  return value == 1 || value == 2 ? 1.0f : 0.0f;
}

inline float Of(float value, bool glacierized) noexcept {
  return glacierized ? OfGlacierized(value) : OfIceFirn(value);
}

}  // namespace glacier_share
