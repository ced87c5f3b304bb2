// Runs a series of writes to the end although one fails: a file that cannot be written must
// not keep the others from being written. The first failure's code is thrown afterwards.
#pragma once

#include <atomic>
#include <string>

#include "framework/textio.h"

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
//
// The same object guards what a failed run leaves: the files those writes create are staged
// (textio::staged_files) and take their names only when the application commits them at the
// end of the step, so a failure later in that step leaves the files of those names as they
// were. Once the run failed inside a step (FailInsideStep) the staged files are removed and
// no state of the run's end is written any more: Attempt in the last step writes nothing,
// and the writers of the end of the run ask RunFailed.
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
  // kept instead of thrown, and the files it creates are staged.
  template <class F>
  static void Attempt(bool last_step, F&& write) {
    run_end_writes* const run = last_step ? current.load() : nullptr;
    if (run == nullptr) {
      write();
      return;
    }
    if (run->failed.load()) return;
    try {
      const textio::staged_files::scope staged;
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

  // The step is complete: its staged files take their names. False with the first file that
  // could not, and the system's reason.
  bool Commit(std::string& failed_path, std::string& reason) {
    return files.Commit(failed_path, reason);
  }
  // The run failed inside a step.
  void FailInsideStep() {
    failed = true;
    files.Drop();
  }
  // True once the run under way failed inside a step: no state of its end is written.
  static bool RunFailed() {
    const run_end_writes* const run = current.load();
    return run != nullptr && run->failed.load();
  }

 private:
  inline static std::atomic<run_end_writes*> current{nullptr};
  std::atomic<int> code{0};
  std::atomic<bool> failed{false};
  textio::staged_files files;
  run_end_writes* previous;
};
