#include "framework/run_threads.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace run_threads {

int ForCells(long cells, int available) {
  const long fed = cells / min_cells_per_thread;
  return static_cast<int>(std::clamp<long>(fed, 1, std::max(available, 1)));
}

int SetForRun(long cells) {
  const int threads = ForCells(cells, omp_get_max_threads());
  omp_set_num_threads(threads);
  return threads;
}

bool WaitPolicyUnset() {
  return std::getenv("OMP_WAIT_POLICY") == nullptr;
}

void RestartWithPassiveWait(const char* program_path, char** argv) {
  if (setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
  execv(program_path, argv);
}

}  // namespace run_threads
