// The synthetic raster of the benchmarks: a grid registry whose entry 1 is a zone grid of
// one zone over every cell, its row extents and zone table, and grids registered from a
// value per cell.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "framework/memory_grids.h"
#include "framework/modelobject.h"
#include "framework/teilmodellklasse.h"

class bench_raster {
 public:
  bench_raster(int rows, int cols, float cellsize, float nodata)
      : nrows(rows), ncols(cols), cell_size(cellsize), nodata_value(nodata) {
    const double cells = static_cast<double>(rows) * cols;
    zones[0].rel = cells * cellsize * cellsize / 1e6;  // [km2]
    zones[1] = {cells, cells, 1, 1, cells};
    Add(1, "[zone_grid]", [](int, int) { return 1.f; });
  }
  ~bench_raster() {
    for (float** g : grids) allocator.free_matrix(g, 1, nrows, 1, ncols);
    DeleteGridRegistry(registry);
  }
  bench_raster(const bench_raster&) = delete;
  bench_raster& operator=(const bench_raster&) = delete;

  // Registers a grid at the entry with the value of every cell (row, column from 1).
  template <class Value>
  float** Add(int entry, const std::string& id, Value value) {
    float** g = allocator.matrix(1, nrows, 1, ncols);
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) g[r][c] = value(r, c);
    grids.push_back(g);
    registry[entry].grid = g;
    registry[entry].identifier = id;
    registry[entry].file_name = id + ".grd";
    return g;
  }

  // The settings of a sub-model on this raster, up to the end of 2001.
  submodel_settings Settings() {
    submodel_settings s;
    s.cellsize = cell_size;
    s.nodata_value = nodata_value;
    s.memory_grids = registry;
    s.zone_index = zone_index;
    s.zones = zones;
    s.row_extents = extents.data();
    s.nzones = 1;
    s.max_zone_code = 1;
    s.ncols = ncols;
    s.nrows = nrows;
    s.end_hour = 23;
    s.end_day = 31;
    s.end_month = 12;
    s.end_year = 2001;
    return s;
  }

  const int nrows, ncols;
  const float cell_size, nodata_value;  // [m]
  memory_handling allocator;
  memory_grid* registry = NewGridRegistry();
  std::vector<float**> grids;
  std::vector<row_extent> extents = std::vector<row_extent>(nrows + 1, row_extent{1, ncols});
  zone_record zones[2];
  int zone_index[2] = {0, 1};
};

// Advances the date to hourly record k (from 0) of a series that starts at hour 0.
inline void NextHourlyRecord(int k, long& year, long& month, long& day) {
  if (k > 0 && k % 24 == 0 && ++day > calendar::DaysInMonth(year, month)) {
    day = 1;
    if (++month > 12) {
      month = 1;
      ++year;
    }
  }
}

// Prints the cell-step rates of a case on one and on `threads` threads and the parallel
// efficiency; cells counts every cell of every step.
inline void PrintRates(double cells, int steps, double one_s, double all_s, int threads) {
  const double one_rate = cells / one_s, all_rate = cells / all_s;
  std::printf("  1 thread:   %.3e cell-steps/s (%.3f s per step)\n", one_rate, one_s / steps);
  std::printf("  %d threads: %.3e cell-steps/s (%.3f s per step)\n", threads, all_rate,
              all_s / steps);
  std::printf("  speed-up %.2f, parallel efficiency %.0f %%\n", all_rate / one_rate,
              100.0 * all_rate / one_rate / threads);
}
