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

// The environment setting that gives a run every thread it may use whatever its basin's
// size ("1"; unset, empty or "0" leaves the count to the cells): comparisons of the results
// at 1 and at all threads need it on small basins.
inline constexpr char all_threads_variable[] = "PYLOR_ALL_THREADS";
bool AllThreadsWanted();

// Sets the threads of the calling thread's parallel regions from the run's cells, with the
// count the environment allows (OMP_NUM_THREADS, else the cores) as the upper bound, or to
// that bound when AllThreadsWanted(). Returns the count set.
int SetForRun(long cells);

// How long a thread that finished a loop waits awake for the next one before it sleeps,
// in spins of the OpenMP runtime (about 20 ns each here). Waking a sleeping thread took
// about 130 us on an 8-core virtual machine, and a step of a large basin runs about 200
// loops; a run of 400 x 400 cells took 2.8 s with this spin against 3.2 s without. On a
// machine busy with other work the spinning threads take cores from the thread a loop
// waits for (the same run beside 12 busy processes: 19.6 to 21.5 s against 13.9 to 14.9 s),
// so threads spin only while the machine is quiet.
inline constexpr long quiet_spin_count = 10000;
// The spin count for a run that starts while `load` threads of other work run (negative
// when unknown) on `cores` cores: quiet_spin_count below half the cores, else 0 (sleep at
// once).
long SpinCount(double load, int cores);
// Threads of other work running now (the 1-minute load average when that is unknown;
// negative when neither is).
double OtherRunningThreads();
// True when the environment leaves the wait policy of idle threads to the program. Such a
// run sets OMP_WAIT_POLICY=passive and, unless GOMP_SPINCOUNT is set, the spin count for
// the work running on the machine, and starts again (the runtime reads both before main): threads
// that sleep at a loop's end leave the cores to the thread the loop waits for, which on a busy
// machine made runs several times faster.
bool WaitPolicyUnset();
// Sets that wait policy and replaces the process by a new start of `program_path` with
// `argv`. Returns only when that fails; the run then goes on with the runtime's default
// policy.
void RestartWithWaitPolicy(const char* program_path, char** argv);
}  // namespace run_threads
