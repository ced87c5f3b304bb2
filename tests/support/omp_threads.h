// Runs part of a test with a given number of OpenMP threads; the count before is restored.
// Tests of many small steps run on one thread: on a busy machine waking a team of threads
// for a few cells costs more than the cells.
#pragma once

#include <omp.h>

class ScopedThreads {
 public:
  explicit ScopedThreads(int threads) : before(omp_get_max_threads()) {
    omp_set_num_threads(threads);
  }
  ~ScopedThreads() { omp_set_num_threads(before); }
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;

 private:
  int before;
};
