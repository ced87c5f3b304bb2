// Process-wide Ctrl-C, termination and arithmetic-fault handling.
#pragma once

#include <signal.h>

#include <atomic>

// Hooks through which the handlers reach the run under way; set by the program entry.
// Both are null while no run is under way, and the handlers then only ignore the signal.
// The pointers themselves are atomic so that a handler never reads one half written.
struct signal_targets {
  std::atomic<std::atomic<int>*> ctrl_c_state{nullptr};  // ModellApplication::ctrl_c_state
  // fpe flags of the sub-models that report faults; the first is the soil model's.
  std::atomic<std::atomic<int>*> fpe_flags[8] = {};
};
extern signal_targets current_signal_targets;

// Set by OnSigterm for the rest of the process: the run under way finishes the step under way
// and ends after the next, with all its output written, and no further run starts.
extern std::atomic<int> termination_requested;
// Exit status of a process stopped by SIGTERM: the one a shell shows for a process the signal
// ends, so that a batch system sees the same either way.
inline constexpr int terminated_exit = 143;

extern "C" void OnSigint(int sig);
extern "C" void OnSigterm(int sig);
extern "C" void OnSigintAsDefault(int sig);
extern "C" void OnSigfpe(int sig);
// A Ctrl-C handler of these holds SIGTERM while it runs, and counts a SIGTERM sent before it
// as come whether its handler has run or it is still pending.
void ArmSigint();
// Installs OnSigterm for the whole process; interrupted system calls resume, so that no console
// or file output is cut by the signal.
void ArmSigterm();
// Ctrl-C's default action (the process ends), which a SIGTERM turns into ignoring it.
void DefaultSigint();
// Ctrl-C and SIGTERM come to one thread, made for them, from now on: the calling thread and
// every thread it makes later (the cell loops') hold both. Taken by two threads at once, a
// Ctrl-C could be handled before the SIGTERM sent first was recorded on the other; on one
// thread each handler holds the other signal. Called once, before any other thread is made.
void TakeStopSignalsOnOwnThread();
void IgnoreSigint();

// While it lives, a SIGTERM handled by OnSigterm interrupts a blocking read instead of
// resuming it, so that a read of an answer nobody gives ends; the handling before is restored.
// The reading thread takes SIGTERM meanwhile, also where it holds it otherwise.
// Given the descriptor the answer is read from, a SIGTERM at any moment ends that read, also
// one that comes just before it starts or on another thread: the descriptor then reads as
// ended (/dev/null) for the rest of the process. Check termination_requested after making it.
class sigterm_interrupts_reads {
 public:
  explicit sigterm_interrupts_reads(int fd = -1);
  ~sigterm_interrupts_reads();
  sigterm_interrupts_reads(const sigterm_interrupts_reads&) = delete;
  sigterm_interrupts_reads& operator=(const sigterm_interrupts_reads&) = delete;

 private:
  struct sigaction saved {};
  sigset_t held{};
};
// Installs the SIGFPE handler. A fault raised by an instruction cannot be resumed (it would
// repeat for ever), so after OnSigfpe has recorded it the process ends with err::integer_fault.
void ArmSigfpe();

// Ignores SIGINT while a file is written; on leaving, also by a thrown code, the given
// operation (DefaultSigint or ArmSigint) restores the handling.
class ignored_sigint {
 public:
  explicit ignored_sigint(void (*restore_handling)()) : restore(restore_handling) {
    IgnoreSigint();
  }
  ~ignored_sigint() { restore(); }
  ignored_sigint(const ignored_sigint&) = delete;
  ignored_sigint& operator=(const ignored_sigint&) = delete;

 private:
  void (*restore)();
};
