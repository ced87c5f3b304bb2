// Zones of the run: the zone table sorted by code, the code map and the row extents.
#include <algorithm>
#include <cmath>

#include "control/defltuzr_kernels.h"

namespace {
constexpr double m2_per_km2 = 1.0e6;  // exact
}

// -- kernels --

std::vector<row_extent> RowExtents(float** zone_grid, const raster_geometry& g) {
  std::vector<row_extent> extents(static_cast<size_t>(g.nrows) + 1);
  for (int r = 1; r <= g.nrows; ++r) {
    row_extent& e = extents[r];
    for (int c = 1; c <= g.ncols; ++c) {
      if (zone_grid[r][c] == g.nodata_value) continue;
      if (e.first == 0) e.first = c;
      e.last = c;
    }
  }
  return extents;
}

zone_tables RankZoneCodes(float** zone_grid, float** weights, const raster_geometry& g) {
  zone_tables t;
  std::vector<int> code_map(zone_limits::max_code + 1, 0);
  std::vector<zone_record> found(1);
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      const float v = zone_grid[r][c];
      if (v == g.nodata_value) continue;
      // Truncation toward zero: -0.5 is zone 0. The test also rejects NaN.
      const double code = std::trunc(static_cast<double>(v));
      if (!(code >= 0.0 && code <= zone_limits::max_code)) {
        t.fault = zone_fault::code_range;
        return t;
      }
      const int k = static_cast<int>(code);
      if (code_map[k] != 0) continue;
      if (t.nzones == zone_limits::max_zones) {
        t.fault = zone_fault::too_many;
        return t;
      }
      code_map[k] = ++t.nzones;
      t.max_zone_code = std::max(t.max_zone_code, k);
      zone_record z;
      // The code, not the cell value: a fractional cell value must not reorder the zones
      // against their index.
      z.zonenwert = k;
      found.push_back(z);
    }
  }

  std::sort(found.begin() + 1, found.end(),
            [](const zone_record& a, const zone_record& b) { return a.zonenwert < b.zonenwert; });
  for (int i = 1; i <= t.nzones; ++i) code_map[static_cast<int>(found[i].zonenwert)] = i;
  t.zones = std::move(found);
  t.zone_index.assign(code_map.begin(), code_map.begin() + t.max_zone_code + 1);

  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      const float v = zone_grid[r][c];
      if (v == g.nodata_value) continue;
      float w = 1.0f;
      if (weights) {
        w = weights[r][c];
        // A missing or empty area would silently shrink the zone and the total area.
        if (w == g.nodata_value || !(w > 0.0f)) {
          t.fault = zone_fault::bad_weight;
          t.fault_row = r;
          t.fault_col = c;
          return t;
        }
      }
      zone_record& z = t.zones[t.zone_index[static_cast<int>(std::trunc(v))]];
      z.sx += 1;
      z.n += w;
      z.RelCellSum += w;
    }
  }

  float sum = 0;  // single precision, as the areas have always been summed
  for (int i = 1; i <= t.nzones; ++i) sum = static_cast<float>(sum + t.zones[i].n);
  if (t.nzones == 0 || sum == 0.0f) {
    t.fault = zone_fault::no_cells;
    return t;
  }
  for (int i = 1; i <= t.nzones; ++i) t.zones[i].rel = t.zones[i].n / sum;
  const float area_m2 = g.cellsize * (sum * g.cellsize);
  t.zones[0].rel = static_cast<double>(area_m2) / m2_per_km2;
  return t;
}
