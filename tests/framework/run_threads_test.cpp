/*
 * Checks how many OpenMP threads a run gets for its number of cells, and when idle threads may
 * spin. ForCells and SpinCount are tested as plain calculations on their arguments, while
 * SetForRun changes the thread count of the process. Tests that call it therefore hold a
 * ScopedThreads, and the last one also puts the environment variable back.
 */
#include "framework/run_threads.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>
#include <string>

#include "tests/support/omp_threads.h"

namespace {

TEST(RunThreads, OneThreadPerThresholdOfCellsWithinOneAndTheAvailable) {
  constexpr long per = run_threads::min_cells_per_thread;
  struct thread_case {
    long cells;
    int available;
    int expected;
  };
  // Whole multiples of the threshold count, so 2 * per - 1 cells still give one thread and 3 * per
  // + 5 give three. The result is capped by the available threads but never drops below 1, even
  // for zero available or negative cells.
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

TEST(RunThreads, IdleThreadsSpinOnlyWhileTheMachineIsQuiet) {
  constexpr long spin = run_threads::quiet_spin_count;
  struct spin_case {
    double load;
    int cores;
    long expected;
  };
  // On 8 cores the limit is a load of 4, half the cores, and is itself too high: 3.9 spins, 4.0
  // does not.
  const spin_case cases[] = {
      {0.0, 8, spin}, {3.9, 8, spin}, {4.0, 8, 0}, {30.0, 8, 0}, {-1.0, 8, 0},  // load unknown
      {0.0, 1, 0},  // one core: a spinning thread holds the only one
  };
  for (const spin_case& c : cases)
    EXPECT_EQ(run_threads::SpinCount(c.load, c.cores), c.expected)
        << "load " << c.load << " on " << c.cores << " cores";
  EXPECT_GE(run_threads::OtherRunningThreads(), 0) << "the machine's running threads are known";
}

TEST(RunThreads, SetForRunLowersTheCountOfLaterParallelRegions) {
  const ScopedThreads four(4);
  EXPECT_EQ(run_threads::SetForRun(2 * run_threads::min_cells_per_thread), 2);
  int team = 0;
#pragma omp parallel
#pragma omp single
  // Runs on one thread of the team, so team is written once.
  team = omp_get_num_threads();
  EXPECT_EQ(team, 2);
  EXPECT_EQ(run_threads::SetForRun(1000 * run_threads::min_cells_per_thread), 2)
      << "the count set is the bound of the next call";
}

TEST(RunThreads, AllThreadsWhateverTheSizeWhenTheEnvironmentAsks) {
  const ScopedThreads four(4);
  const char* before = std::getenv(run_threads::all_threads_variable);
  // A copy is needed because setenv and unsetenv below may invalidate the pointer from getenv.
  const std::string kept = before ? before : "";
  struct env_case {
    const char* value;  // null: unset
    int expected;       // threads for a basin of 3,101 cells
  };
  const env_case cases[] = {{nullptr, 1}, {"", 1}, {"0", 1}, {"1", 4}};
  for (const env_case& c : cases) {
    if (c.value) {
      setenv(run_threads::all_threads_variable, c.value, 1);
    } else {
      unsetenv(run_threads::all_threads_variable);
    }
    // SetForRun lowers the count it later takes as its bound, so without this reset the case "1"
    // would find 1 thread instead of 4.
    omp_set_num_threads(4);
    EXPECT_EQ(run_threads::SetForRun(3101), c.expected) << (c.value ? c.value : "unset");
  }
  if (before) {
    setenv(run_threads::all_threads_variable, kept.c_str(), 1);
  } else {
    unsetenv(run_threads::all_threads_variable);
  }
}

}  // namespace
