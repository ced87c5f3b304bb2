// Contiguous blocks of grid rows holding about equal numbers of cells, per_thread blocks
// for each thread of a team. Passes over the rows hand each thread its own run of blocks
// first, in row order, so a thread finds the rows it wrote in the pass before, and their
// neighbours but at the run's edges, in its own core's cache (rows handed out one by one
// land on another core in each pass). A thread done with its own run takes the next blocks
// of the others' runs: the cores of a virtual machine do not run at one speed, and in a
// pass of fixed shares every thread waited for the slowest one at the barrier.
#pragma once

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <vector>

class row_blocks {
 public:
  static constexpr int per_thread = 16;

  // Rows 1..nrows holding cells(r) cells each, in per_thread blocks for each of `threads`.
  // Allocates: call in set-up or when the thread count changed.
  template <class Cells>
  void Build(int nrows, int threads, Cells&& cells) {
    built_for = std::max(1, threads);
    const int count = built_for * per_thread;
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
    next = std::vector<taken>(static_cast<std::size_t>(built_for));
    finished.value.store(0, std::memory_order_relaxed);
  }
  // The thread count the blocks were made for (0: none made).
  int BuiltFor() const { return built_for; }
  int Count() const { return first.empty() ? 0 : static_cast<int>(first.size()) - 1; }
  // Block b holds rows First(b) .. End(b) - 1.
  int First(int b) const { return first[static_cast<std::size_t>(b)]; }
  int End(int b) const { return first[static_cast<std::size_t>(b) + 1]; }
  // Calls f(r) for every row once: a loop of the enclosing parallel region, all of whose
  // threads call it, with a barrier at the end (serially outside a region). Rows must be
  // independent of each other within the pass.
  template <class F>
  void ForRows(F&& f) const {
    const int runs = BuiltFor();
    const int thread = omp_get_thread_num(), team = omp_get_num_threads();
    for (int run = thread; run < runs; run += team) TakeRun(run, f);
    for (int i = 1; i < runs; ++i) TakeRun((thread + i) % runs, f);
    // The last thread out makes the runs whole again for the next pass; the barrier
    // publishes that before any thread starts it.
    if (finished.value.fetch_add(1, std::memory_order_acq_rel) + 1 == team) {
      for (taken& t : next) t.value.store(0, std::memory_order_relaxed);
      finished.value.store(0, std::memory_order_relaxed);
    }
#pragma omp barrier
  }

 private:
  // One counter a cache line: the threads take blocks of different runs at once.
  struct alignas(64) taken {
    std::atomic<int> value{0};
  };

  template <class F>
  void TakeRun(int run, F& f) const {
    const int last = std::min(Count(), (run + 1) * per_thread);
    for (;;) {
      const int b = run * per_thread + next[static_cast<std::size_t>(run)].value.fetch_add(
                                           1, std::memory_order_relaxed);
      if (b >= last) return;
      for (int r = First(b); r < End(b); ++r) f(r);
    }
  }

  std::vector<int> first;  // first row of each block, then nrows + 1
  int built_for = 0;
  mutable std::vector<taken> next;  // blocks of each run taken in this pass
  mutable taken finished;           // threads done with this pass
};
