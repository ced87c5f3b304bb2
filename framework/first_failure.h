// Runs a series of writes to the end although one fails: a file that cannot be written must
// not keep the others from being written. The first failure's code is thrown afterwards.
#pragma once

#include <atomic>

class first_failure {
 public:
  template <class F>
  void Attempt(F&& write) {
    try {
      write();
    } catch (int code) {
      if (code_ == 0) code_ = code;
    }
  }
  void Rethrow() const {
    if (code_ != 0) throw code_;
  }

 private:
  int code_ = 0;
};

// The writes of a run's last step (end-of-run grids and stacks, the state files written as
// the run ends): one that fails must keep neither the step from completing, with the rows
// of its statistics, nor the run's other end files from being written. The run under way
// keeps the first failure's code and ends with it after its end files; outside a run, and
// before the last step, a failure is thrown at once.
class run_end_writes {
 public:
  // The run under way from now until it is destroyed.
  run_end_writes() : previous(current.exchange(this)) {}
  ~run_end_writes() {
    run_end_writes* self = this;
    current.compare_exchange_strong(self, previous);
  }
  run_end_writes(const run_end_writes&) = delete;
  run_end_writes& operator=(const run_end_writes&) = delete;

  // Runs write; in the last step of a run under way a failure (its FATAL entry made) is
  // kept instead of thrown.
  template <class F>
  static void Attempt(bool last_step, F&& write) {
    run_end_writes* const run = last_step ? current.load() : nullptr;
    if (run == nullptr) {
      write();
      return;
    }
    try {
      write();
    } catch (int failed) {
      int none = 0;
      run->code.compare_exchange_strong(none, failed);
    }
  }
  // The first failure kept, 0 without one.
  int Code() const { return code.load(); }
  void Rethrow() const {
    if (const int failed = code.load(); failed != 0) throw failed;
  }

 private:
  inline static std::atomic<run_end_writes*> current{nullptr};
  std::atomic<int> code{0};
  run_end_writes* previous;
};
