#include "framework/run_threads.h"

#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace run_threads {

int ForCells(long cells, int available) {
  const long fed = cells / min_cells_per_thread;
  return static_cast<int>(std::clamp<long>(fed, 1, std::max(available, 1)));
}

bool AllThreadsWanted() {
  const char* value = std::getenv(all_threads_variable);
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

int SetForRun(long cells) {
  const int available = omp_get_max_threads();
  const int threads = AllThreadsWanted() ? available : ForCells(cells, available);
  omp_set_num_threads(threads);
  return threads;
}

double OtherRunningThreads() {
  // The fourth field of /proc/loadavg: threads running or ready to run now, this one
  // among them. The 1-minute average would still count a run that just ended.
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    double a = 0, b = 0, c = 0;
    int running = 0, total = 0;
    const int read = std::fscanf(f, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total);
    std::fclose(f);
    if (read == 5 && running >= 1) return running - 1;
  }
  double load = -1;
  return getloadavg(&load, 1) == 1 ? load : -1;
}

long SpinCount(double load, int cores) {
  return cores >= 2 && load >= 0 && load < 0.5 * cores ? quiet_spin_count : 0;
}

bool WaitPolicyUnset() {
  return std::getenv("OMP_WAIT_POLICY") == nullptr;
}

namespace {

// With OMP_PROC_BIND or OMP_PLACES set, the runtime has bound this thread to the first
// place, and the program started again would inherit that one place (and run on one
// thread): it gets back every processor of the places.
void RestoreAffinityOfPlaces() {
  const int places = omp_get_num_places();
  if (places < 1) return;
  cpu_set_t all;
  CPU_ZERO(&all);
  std::vector<int> ids;
  for (int p = 0; p < places; ++p) {
    ids.resize(static_cast<std::size_t>(std::max(0, omp_get_place_num_procs(p))));
    omp_get_place_proc_ids(p, ids.data());
    for (const int id : ids)
      if (id >= 0 && id < CPU_SETSIZE) CPU_SET(id, &all);
  }
  if (CPU_COUNT(&all) > 0) sched_setaffinity(0, sizeof all, &all);
}

}  // namespace

void RestartWithWaitPolicy(const char* program_path, char** argv) {
  if (setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
  if (std::getenv("GOMP_SPINCOUNT") == nullptr) {
    const std::string spin = std::to_string(SpinCount(OtherRunningThreads(), omp_get_num_procs()));
    if (setenv("GOMP_SPINCOUNT", spin.c_str(), 1) != 0) return;
  }
  RestoreAffinityOfPlaces();
  execv(program_path, argv);
}

}  // namespace run_threads
