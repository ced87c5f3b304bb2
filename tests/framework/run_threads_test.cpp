#include "framework/run_threads.h"

#include <gtest/gtest.h>
#include <omp.h>

#include "tests/support/omp_threads.h"

namespace {

TEST(RunThreads, OneThreadPerThresholdOfCellsWithinOneAndTheAvailable) {
  constexpr long per = run_threads::min_cells_per_thread;
  struct thread_case {
    long cells;
    int available;
    int expected;
  };
  const thread_case cases[] = {
      {0, 8, 1},       {3101, 8, 1},        {per - 1, 8, 1},     {2 * per - 1, 8, 1},
      {2 * per, 8, 2}, {3 * per + 5, 8, 3}, {1000000, 8, 8},     {1000000, 1, 1},
      {1000000, 0, 1}, {-5, 8, 1},          {100 * per, 64, 64},
  };
  for (const thread_case& c : cases) {
    EXPECT_EQ(run_threads::ForCells(c.cells, c.available), c.expected)
        << c.cells << " cells, " << c.available << " available";
  }
}

TEST(RunThreads, SetForRunLowersTheCountOfLaterParallelRegions) {
  const ScopedThreads four(4);
  EXPECT_EQ(run_threads::SetForRun(2 * run_threads::min_cells_per_thread), 2);
  int team = 0;
#pragma omp parallel
#pragma omp single
  team = omp_get_num_threads();
  EXPECT_EQ(team, 2);
  EXPECT_EQ(run_threads::SetForRun(1000 * run_threads::min_cells_per_thread), 2)
      << "the count set is the bound of the next call";
}

}  // namespace
