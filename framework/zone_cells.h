// The cells of a grid grouped by zone, each zone's cells in row-major order. A sum that a
// serial pass over the grid adds cell by cell into one record per zone can run in parallel
// over the zones with it: each zone's cells are added on one thread in the order of that
// pass, so the sums come out bit for bit the same at any thread count. A basin of one zone
// runs on one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "framework/modelobject.h"

class zone_cells {
 public:
  struct cell {
    std::int32_t r = 0, c = 0;
  };

  // Cells of rows 1..nrows, columns first(r)..last(r); zone_of(r, c) gives a zone in
  // 0..zones, anything else for a cell that adds to none. Allocates: call once, during
  // set-up or in the first step, while the grids it reads stay as they are.
  template <class First, class Last, class ZoneOf>
  void Build(int nrows, int zones, First first, Last last, ZoneOf zone_of) {
    const std::size_t slots = static_cast<std::size_t>(zones > 0 ? zones : 0) + 1;
    start.assign(slots + 1, 0);
    const auto each = [&](auto&& f) {
      for (int r = 1; r <= nrows; ++r)
        for (int c = first(r); c <= last(r); ++c)
          if (const int z = zone_of(r, c); z >= 0 && static_cast<std::size_t>(z) < slots)
            f(r, c, static_cast<std::size_t>(z));
    };
    each([&](int, int, std::size_t z) { ++start[z + 1]; });
    for (std::size_t z = 1; z <= slots; ++z) start[z] += start[z - 1];
    cells.assign(start[slots], cell{});
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    each([&](int r, int c, std::size_t z) { cells[next[z]++] = cell{r, c}; });
    // The largest zones first, so that no thread is left with a large one at the end.
    order.resize(slots);
    for (std::size_t z = 0; z < slots; ++z) order[z] = static_cast<int>(z);
    std::stable_sort(order.begin(), order.end(),
                     [this](int a, int b) { return Size(a) > Size(b); });
    built = true;
  }
  // The same over the active columns of each row.
  template <class ZoneOf>
  void Build(int nrows, const row_extent* extents, int zones, ZoneOf&& zone_of) {
    Build(
        nrows, zones, [extents](int r) { return extents[r].first; },
        [extents](int r) { return extents[r].last; }, zone_of);
  }
  bool Built() const { return built; }
  int Zones() const { return static_cast<int>(start.size()) - 2; }
  // The cells of zone z in row order.
  const cell* begin(int z) const { return cells.data() + start[static_cast<std::size_t>(z)]; }
  const cell* end(int z) const { return cells.data() + start[static_cast<std::size_t>(z) + 1]; }

  // Calls f(zone, r, c) for every cell: zones in parallel, each zone's cells in row order
  // on one thread. f must not throw.
  template <class F>
  void ForEachCell(F&& f) const {
    const int n = static_cast<int>(order.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < n; ++i) {
      const int z = order[static_cast<std::size_t>(i)];
      for (const cell* e = begin(z); e != end(z); ++e) f(z, e->r, e->c);
    }
  }

 private:
  std::size_t Size(int z) const {
    return start[static_cast<std::size_t>(z) + 1] - start[static_cast<std::size_t>(z)];
  }
  std::vector<std::size_t> start;  // zone z's cells: [start[z], start[z + 1])
  std::vector<cell> cells;
  std::vector<int> order;  // zones, largest first
  bool built = false;
};
