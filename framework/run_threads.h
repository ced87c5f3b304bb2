// How many threads the per-cell loops of a run use, and how idle threads wait.
#pragma once

namespace run_threads {

// Each thread of a loop over grid rows costs a wake-up and a wait at the loop's end, every
// loop of every step; below this many cells per thread that costs more than the thread's
// share of the cells saves. Measured with whole runs on a machine loaded by other work,
// where a woken thread waits longest for a core: the example basin (3,101 cells, 60 rows)
// took 1.7 times as long at 2 threads as at 1 and 2.4 times at 8, while a basin of 645,340
// cells ran 4.7 times as fast at 8 threads as at 1 on a quiet machine.
inline constexpr long min_cells_per_thread = 8192;

// Threads for loops over `cells` cells when at most `available` may run: one per
// min_cells_per_thread cells, at least 1, at most available.
int ForCells(long cells, int available);

// Sets the threads of the calling thread's parallel regions from the run's cells, with the
// count the environment allows (OMP_NUM_THREADS, else the cores) as the upper bound.
// Returns the count set.
int SetForRun(long cells);

// True when the environment leaves the wait policy of idle threads to the program. Such a
// run sets OMP_WAIT_POLICY=passive and starts again (the runtime reads the policy before
// main): threads that sleep at a loop's end leave the cores to the thread the loop waits
// for, which on a busy machine made runs several times faster, and on a quiet one cost
// nothing measurable at 1000 x 1000.
bool WaitPolicyUnset();

// Sets the passive wait policy and replaces the process by a new start of
// `program_path` with `argv`. Returns only when that fails; the run then goes on with the
// runtime's default policy.
void RestartWithPassiveWait(const char* program_path, char** argv);

}  // namespace run_threads
