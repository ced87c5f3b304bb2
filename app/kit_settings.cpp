#include "app/kit_settings.h"

submodel_settings SubmodelSettings(const submodel_args& a) {
  submodel_settings s;
  s.progress_interval = a.progress_interval;
  s.latitude = a.latitude;
  s.longitude = a.longitude;
  s.meridian = a.reference_meridian;
  s.min_to_int_end = a.min_to_int_end;
  s.xllcorner = a.xllcorner;
  s.yllcorner = a.yllcorner;
  s.cellsize = a.cellsize;
  s.nodata_value = a.nodata_value;
  s.output_list_count = a.output_list_count;
  s.output_list = a.output_list;
  s.memory_grids = a.memory_grids;
  s.zone_index = a.zone_index;
  s.zones = a.zones;
  s.row_extents = a.row_extents;
  s.nzones = a.nzones;
  s.max_zone_code = a.max_zone_code;
  s.ncols = a.ncols;
  s.nrows = a.nrows;
  s.end_hour = a.hour;
  s.end_day = a.day;
  s.end_month = a.month;
  s.end_year = a.year;
  s.time_shift = a.time_shift;
  s.landuse_entries = a.landuse_entries;
  s.soil_entries = a.soil_entries;
  s.multilayer_landuse_entries = a.multilayer_landuse_entries;
  s.write_ascii_grids = a.write_ascii_grids;
  s.input_dir = a.input_dir;
  s.output_dir = a.output_dir;
  return s;
}
