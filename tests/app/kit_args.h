// Arguments of a sub-model's constructor for kit tests, taken from a test raster's settings.
#pragma once

#include "app/services.h"
#include "framework/teilmodellklasse.h"

// The settings' geometry, registry and zone tables; the rest default.
inline submodel_args GridArgs(const submodel_settings& s) {
  submodel_args a;
  a.cellsize = s.cellsize;
  a.nodata_value = s.nodata_value;
  a.memory_grids = s.memory_grids;
  a.zone_index = s.zone_index;
  a.zones = s.zones;
  a.row_extents = s.row_extents;
  a.nzones = s.nzones;
  a.max_zone_code = s.max_zone_code;
  a.ncols = s.ncols;
  a.nrows = s.nrows;
  return a;
}
