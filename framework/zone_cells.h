// The cells of a grid grouped by zone, each zone's cells in row-major order. A loop that
// takes the zones in parallel adds every zone's sums in the order of a serial row-major
// pass, so sums per zone come out the same, to the bit, whichever threads took the zones.
// A basin of one zone runs on one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

class zone_cells {
 public:
  // Cells of rows 1..nrows, columns first(r)..last(r); zone_of(r, c) gives a zone in
  // 0..zones or a negative value for a cell left out. Allocates: call once, during set-up
  // or in the first step.
  template <class First, class Last, class ZoneOf>
  void Build(int nrows, int zones, First first, Last last, ZoneOf zone_of) {
    const std::size_t slots = static_cast<std::size_t>(zones > 0 ? zones : 0) + 1;
    start.assign(slots + 1, 0);
    for (int r = 1; r <= nrows; ++r)
      for (int c = first(r); c <= last(r); ++c)
        if (const int z = zone_of(r, c); z >= 0 && static_cast<std::size_t>(z) < slots)
          ++start[static_cast<std::size_t>(z) + 1];
    for (std::size_t z = 1; z <= slots; ++z) start[z] += start[z - 1];
    cells.assign(start[slots], cell{});
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (int r = 1; r <= nrows; ++r)
      for (int c = first(r); c <= last(r); ++c)
        if (const int z = zone_of(r, c); z >= 0 && static_cast<std::size_t>(z) < slots)
          cells[next[static_cast<std::size_t>(z)]++] = {r, c};
    // The largest zones first, so that no thread is left with a large one at the end.
    order.resize(slots);
    for (std::size_t z = 0; z < slots; ++z) order[z] = static_cast<int>(z);
    std::stable_sort(order.begin(), order.end(),
                     [this](int a, int b) { return Size(a) > Size(b); });
    built = true;
  }
  bool Built() const { return built; }

  // Calls f(zone, r, c) for every cell: zones in parallel, each zone's cells in row order
  // on one thread. f must not throw.
  template <class F>
  void ForEachCell(F&& f) const {
    const int n = static_cast<int>(order.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (int i = 0; i < n; ++i) {
      const int z = order[static_cast<std::size_t>(i)];
      const std::size_t end = start[static_cast<std::size_t>(z) + 1];
      for (std::size_t k = start[static_cast<std::size_t>(z)]; k < end; ++k)
        f(z, cells[k].r, cells[k].c);
    }
  }

 private:
  struct cell {
    std::int32_t r = 0, c = 0;
  };
  std::size_t Size(int z) const {
    return start[static_cast<std::size_t>(z) + 1] - start[static_cast<std::size_t>(z)];
  }
  std::vector<std::size_t> start;  // zone z's cells: [start[z], start[z + 1])
  std::vector<cell> cells;
  std::vector<int> order;  // zones, largest first
  bool built = false;
};
