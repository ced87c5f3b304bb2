/*
 * Builds the zone grid, row extents, zone table and grid registry of a small raster in memory from
 * a list of zone codes. A member object holds them all, and Attach and Settings hand out the same
 * pointers, not copies, so the raster must outlive whatever uses them. Grids added later are also
 * kept in a list of their own, from which the destructor frees them.
 */
#include "tests/support/tiny_raster.h"

#include <map>
#include <stdexcept>

TinyRaster::TinyRaster(int rows, int cols, const std::vector<float>& values, float cellsize,
                       diagstream* diag, float nodata_value)
    : owner(diag, "", 0, nullptr, nullptr) {
  if (rows < 1 || cols < 1 || values.size() != static_cast<std::size_t>(rows) * cols)
    throw std::invalid_argument("TinyRaster: values must hold rows*cols zone codes");
  owner.name = "tiny_raster";
  owner.nrows = rows;
  owner.ncols = cols;
  owner.cellsize = cellsize;
  owner.nodata_value = nodata_value;
  owner.memory_grids = NewGridRegistry();

  zones_grid = owner.matrix(1, rows, 1, cols);
  std::map<int, int> cells_per_code;
  owner.row_extents = new row_extent[rows + 1];
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= cols; ++c) {
      const float v = values[static_cast<std::size_t>(r - 1) * cols + (c - 1)];
      zones_grid[r][c] = v;
      if (v == nodata_value) continue;
      // The first active cell of a row sets first, and last moves on with each one; a gap in
      // between stays inside the extent.
      if (owner.row_extents[r].first == 0) owner.row_extents[r].first = c;
      owner.row_extents[r].last = c;
      ++cells_per_code[static_cast<int>(v)];
    }
  }
  owner.RegisterGrid(1, "zone.grd", zones_grid, nullptr, 1, "[zone_grid]", 0);

  owner.nzones = static_cast<int>(cells_per_code.size());
  // The map is sorted by code, so its last key is the largest; a raster without active cells gets
  // no zones and code 0.
  owner.max_zone_code = cells_per_code.empty() ? 0 : cells_per_code.rbegin()->first;
  owner.zones = new zone_record[owner.nzones + 1];
  // Zero-filled, so a code that does not occur maps to 0, the entry that is no zone.
  owner.zone_index = new int[owner.max_zone_code + 1]();
  double total_cells = 0;
  for (const auto& [code, count] : cells_per_code) total_cells += count;
  int zone = 0;
  for (const auto& [code, count] : cells_per_code) {
    zone_record& z = owner.zones[++zone];
    z.zonenwert = code;
    z.sx = count;
    z.n = z.RelCellSum = count;
    // Share of the active cells, not of the whole raster: 2 of 4 gives 0.5.
    z.rel = count / total_cells;
    owner.zone_index[code] = zone;
  }
  // Entry 0 carries the active area in km2 instead of a share: 4 cells of 500 m give 4 * 500 * 500
  // / 1e6 = 1.
  owner.zones[0].rel = total_cells * cellsize * cellsize / 1e6;
}

TinyRaster::~TinyRaster() {
  for (int i = 1; i < registry_size; ++i) owner.UnregisterGrid(i);
  // own_grids still lists grids taken out by Remove, so they are freed here too.
  for (float** g : own_grids) owner.free_matrix(g, 1, owner.nrows, 1, owner.ncols);
  owner.free_matrix(zones_grid, 1, owner.nrows, 1, owner.ncols);
  DeleteGridRegistry(owner.memory_grids);
  delete[] owner.row_extents;
  delete[] owner.zones;
  delete[] owner.zone_index;
}

void TinyRaster::Attach(modelobject& object) const {
  object.nrows = owner.nrows;
  object.ncols = owner.ncols;
  object.xllcorner = owner.xllcorner;
  object.yllcorner = owner.yllcorner;
  object.cellsize = owner.cellsize;
  object.nodata_value = owner.nodata_value;
  object.memory_grids = owner.memory_grids;
  object.row_extents = owner.row_extents;
  object.zones = owner.zones;
  object.zone_index = owner.zone_index;
  object.nzones = owner.nzones;
  object.max_zone_code = owner.max_zone_code;
}

submodel_settings TinyRaster::Settings() const {
  submodel_settings s;
  s.xllcorner = owner.xllcorner;
  s.yllcorner = owner.yllcorner;
  s.cellsize = owner.cellsize;
  s.nodata_value = owner.nodata_value;
  s.memory_grids = owner.memory_grids;
  s.zone_index = owner.zone_index;
  s.zones = owner.zones;
  s.row_extents = owner.row_extents;
  s.nzones = owner.nzones;
  s.max_zone_code = owner.max_zone_code;
  s.ncols = owner.ncols;
  s.nrows = owner.nrows;
  return s;
}

submodel_settings TinyRaster::RunSettings(const std::string& dir, int end_year,
                                          const int* output_list, int progress_interval) const {
  submodel_settings s = Settings();
  s.progress_interval = progress_interval;
  s.output_list = const_cast<int*>(output_list);
  // The run ends with the last hour of 31 December of end_year.
  s.end_hour = 24;
  s.end_day = 31;
  s.end_month = 12;
  s.end_year = end_year;
  s.input_dir = dir.c_str();
  s.output_dir = dir.c_str();
  return s;
}

int TinyRaster::AddGrid(const std::string& identifier, float value, int writecode) {
  float** grid = owner.matrix(1, owner.nrows, 1, owner.ncols);
  for (int r = 1; r <= owner.nrows; ++r)
    for (int c = 1; c <= owner.ncols; ++c) grid[r][c] = value;
  own_grids.push_back(grid);
  const int index = owner.FreeGridIndex();
  owner.RegisterGrid(index, identifier + ".grd", grid, nullptr, 1, identifier, writecode);
  return index;
}

float** TinyRaster::Grid(const std::string& identifier) {
  const int index = owner.FindGrid(identifier);
  // Index 0 means that the identifier was not found; grids use the entries from 1.
  return index ? owner.memory_grids[index].grid : nullptr;
}

void TinyRaster::Fill(const std::string& identifier, float value) {
  float** g = Grid(identifier);
  for (int r = 1; r <= owner.nrows; ++r)
    for (int c = 1; c <= owner.ncols; ++c) g[r][c] = value;
}

void TinyRaster::Remove(const std::string& identifier) {
  // Only the registry entry goes; the matrix stays allocated until the destructor.
  owner.UnregisterGrid(owner.FindGrid(identifier));
}
