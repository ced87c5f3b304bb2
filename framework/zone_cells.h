// The cells of every zone in row order. A sum that a serial pass over the grid adds cell by
// cell into one record per zone can run in parallel over the zones with it: each zone's
// cells are added on one thread in the order of that pass, so the sums come out bit for bit
// the same at any thread count.
#pragma once

#include <vector>

#include "framework/modelobject.h"

class zone_cells {
 public:
  struct cell {
    int r = 0, c = 0;
  };

  // zone_of(r, c): the zone 0..zones of a cell, or anything else for a cell that adds to
  // none. Allocates: once, while the grids it reads stay as they are.
  template <class ZoneOf>
  void Build(int nrows, const row_extent* extents, int zones, ZoneOf&& zone_of) {
    starts.assign(static_cast<std::size_t>(zones) + 2, 0);
    const auto each = [&](auto&& f) {
      for (int r = 1; r <= nrows; ++r)
        for (int c = extents[r].first; c <= extents[r].last; ++c) {
          const int z = zone_of(r, c);
          if (z >= 0 && z <= zones) f(r, c, z);
        }
    };
    each([&](int, int, int z) { ++starts[z + 1]; });
    for (int z = 0; z <= zones; ++z) starts[z + 1] += starts[z];
    cells.assign(starts[zones + 1], cell{});
    std::vector<int> next(starts.begin(), starts.end() - 1);
    each([&](int r, int c, int z) { cells[next[z]++] = cell{r, c}; });
    built = true;
  }
  bool Built() const { return built; }
  int Zones() const { return static_cast<int>(starts.size()) - 2; }
  // The cells of zone z in row order.
  const cell* begin(int z) const { return cells.data() + starts[z]; }
  const cell* end(int z) const { return cells.data() + starts[z + 1]; }

 private:
  std::vector<cell> cells;
  std::vector<int> starts;  // [z]: first cell of zone z; [zones + 1]: past the last
  bool built = false;
};
