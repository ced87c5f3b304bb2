// Contiguous blocks of grid rows holding about equal numbers of cells, a few per thread.
// A loop that hands every thread the same blocks in each pass (`schedule(static, 1)` over
// the blocks) finds the rows it wrote in the pass before, and their neighbours but at a
// block's edge, in its own core's cache; rows handed out one by one land on another core
// in each pass. Blocks of equal cells keep the threads' shares even over a basin whose rows
// hold few or many of its cells.
#pragma once

#include <algorithm>
#include <vector>

class row_blocks {
 public:
  static constexpr int per_thread = 4;

  // Rows 1..nrows holding cells(r) cells each, in per_thread blocks for each of `threads`.
  // Allocates: call in set-up or when the thread count changed.
  template <class Cells>
  void Build(int nrows, int threads, Cells&& cells) {
    built_for = threads;
    const int count = std::max(1, threads) * per_thread;
    long total = 0;
    for (int r = 1; r <= nrows; ++r) total += cells(r);
    first.assign(1, 1);
    long seen = 0;
    for (int r = 1; r <= nrows && static_cast<int>(first.size()) < count; ++r) {
      seen += cells(r);
      // Cut after the row that reaches the next block's share of the cells.
      if (seen * count >= total * static_cast<long>(first.size()) && r < nrows)
        first.push_back(r + 1);
    }
    first.push_back(nrows + 1);
  }
  // The thread count the blocks were made for (0: none made).
  int BuiltFor() const { return built_for; }
  int Count() const { return first.empty() ? 0 : static_cast<int>(first.size()) - 1; }
  // Block b holds rows First(b) .. End(b) - 1.
  int First(int b) const { return first[static_cast<std::size_t>(b)]; }
  int End(int b) const { return first[static_cast<std::size_t>(b) + 1]; }
  // Calls f(r) for every row, each block on the same thread in every call: a loop of the
  // enclosing parallel region (with its barrier at the end).
  template <class F>
  void ForRows(F&& f) const {
#pragma omp for schedule(static, 1)
    for (int b = 0; b < Count(); ++b)
      for (int r = First(b); r < End(b); ++r) f(r);
  }

 private:
  std::vector<int> first;  // first row of each block, then nrows + 1
  int built_for = 0;
};
