// One model run built from one control file.
#pragma once

#include <atomic>
#include <string>

#include "framework/diagstream.h"

class ModellApplication {
 public:
  // The construction; throws an int code after its FATAL messages.
  ModellApplication(diagstream* diag, int argc, char** argv, int position);
  ModellApplication(const ModellApplication&) = delete;
  ModellApplication& operator=(const ModellApplication&) = delete;

  // The time loop; returns the exit value of the run.
  int run();
  // The end of the run.
  void ClearMemory();

  // 0 no request, 1 Ctrl-C requested and not yet served, 99 run being cancelled.
  std::atomic<int> ctrl_c_state{0};
  static_assert(std::atomic<int>::is_always_lock_free);
  int end_of_run = 0;
  int built = 0;  // 1 once the construction has completed

  const std::string& ControlFileName() const { return control_file_name; }

 private:
  void Init(int argc, char** argv, int position);

  diagstream* diag;
  std::string control_file_name;
};

// The run under way; null while none is.
extern ModellApplication* current_application;
