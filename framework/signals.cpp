#include "framework/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string_view>

#include "framework/modelobject.h"

static_assert(err::integer_fault == 8, "the fault message names the code");

signal_targets current_signal_targets;
std::atomic<int> termination_requested{0};

namespace {

// The descriptor an answer is being read from, or -1; set by sigterm_interrupts_reads, read by
// the handler on whichever thread the signal comes to.
std::atomic<int> answer_fd{-1};
pthread_t answer_reader;

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::atomic<int>*>::is_always_lock_free);

// Bytes straight to the standard output: the only console output safe in a handler.
void WriteConsole(std::string_view text) {
  ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
  (void)written;
}

// held: a signal that waits while the handler runs.
void SetHandler(int sig, void (*handler)(int), int flags = 0, int held = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  if (held != 0) sigaddset(&action.sa_mask, held);
  sigaction(sig, &action, nullptr);
}

// A SIGTERM sent before the Ctrl-C under way counts although its handler has not run yet:
// of two pending signals the lower number, SIGINT, is taken first. A Ctrl-C handler holds
// SIGTERM, so one not yet handled shows as pending here.
bool SigtermCame() {
  if (termination_requested.load() != 0) return true;
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
}

// A SIGFPE raised by the faulting instruction itself, not sent by kill or raise.
bool IsFault(const siginfo_t* info) {
  if (info == nullptr || info->si_code <= 0) return false;
#ifdef SI_KERNEL
  if (info->si_code == SI_KERNEL) return false;
#endif
  return true;
}

extern "C" void SigfpeAction(int sig, siginfo_t* info, void*) {
  OnSigfpe(sig);
  if (IsFault(info)) {
    WriteConsole("FATAL: integer division fault, program aborted with exit code 8\n");
    _exit(err::integer_fault);
  }
}

// The thread that takes Ctrl-C and SIGTERM: it only waits for them.
extern "C" void* WaitForStopSignals(void*) {
  for (;;) pause();
}

}  // namespace

extern "C" void OnSigint(int) {
  SetHandler(SIGINT, SIG_IGN);
  if (SigtermCame()) return;  // the run ends already, without a question
  std::atomic<int>* state = current_signal_targets.ctrl_c_state.load();
  if (state == nullptr) return;
  int idle = 0;
  if (!state->compare_exchange_strong(idle, 1)) return;  // pending, or the run is being cancelled
  WriteConsole("\nCntr-C pressed! please wait...\n\n");
}

extern "C" void OnSigterm(int) {
  int idle = 0;
  if (termination_requested.compare_exchange_strong(idle, 1))
    WriteConsole(
        "\nSIGTERM received! the run ends after its next step (after the step under way if "
        "that is its last; without the step that waits for a coupling file) and no further run "
        "starts...\n\n");
  const int fd = answer_fd.load();
  if (fd < 0) return;
  // The reader may be just before its read: the answer's input ends, so the read cannot wait.
  const int null = open("/dev/null", O_RDONLY);
  if (null >= 0) {
    dup2(null, fd);
    close(null);
  }
  // A read already waiting ends only by a signal on its own thread.
  if (!pthread_equal(pthread_self(), answer_reader)) pthread_kill(answer_reader, SIGTERM);
}

// The default action, unless a SIGTERM has come: from then on the process ends only through
// the end of its run, which no Ctrl-C may cut.
extern "C" void OnSigintAsDefault(int) {
  if (SigtermCame()) return;
  SetHandler(SIGINT, SIG_DFL);
  raise(SIGINT);  // delivered with the default action as the handler returns
}

extern "C" void OnSigfpe(int) {
  // The handler stays installed (no reset on delivery), so it needs no re-arming here.
  std::atomic<int>* soil = current_signal_targets.fpe_flags[0].load();
  if (soil == nullptr || soil->load() != 0) return;
  for (auto& hook : current_signal_targets.fpe_flags) {
    if (std::atomic<int>* flag = hook.load()) flag->store(1);
  }
  WriteConsole("floating point error\n");
}

void ArmSigint() {
  SetHandler(SIGINT, OnSigint, 0, SIGTERM);
}

// A Ctrl-C waits until the handler has recorded the SIGTERM.
void ArmSigterm() {
  SetHandler(SIGTERM, OnSigterm, SA_RESTART, SIGINT);
}

sigterm_interrupts_reads::sigterm_interrupts_reads(int fd) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &term, &held);
  sigaction(SIGTERM, nullptr, &saved);
  if (saved.sa_handler != OnSigterm) return;
  struct sigaction interrupting = saved;
  interrupting.sa_flags &= ~SA_RESTART;
  sigaction(SIGTERM, &interrupting, nullptr);
  if (fd < 0) return;
  answer_reader = pthread_self();
  answer_fd.store(fd);
}

sigterm_interrupts_reads::~sigterm_interrupts_reads() {
  answer_fd.store(-1);
  sigaction(SIGTERM, &saved, nullptr);
  pthread_sigmask(SIG_SETMASK, &held, nullptr);
}

void DefaultSigint() {
  SetHandler(SIGINT, OnSigintAsDefault, 0, SIGTERM);
}

void TakeStopSignalsOnOwnThread() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t taker;
  const int made = pthread_create(&taker, &attributes, WaitForStopSignals, nullptr);
  pthread_attr_destroy(&attributes);
  if (made != 0) return;  // the calling thread goes on taking them
  sigset_t both;
  sigemptyset(&both);
  sigaddset(&both, SIGINT);
  sigaddset(&both, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &both, nullptr);
}

void IgnoreSigint() {
  SetHandler(SIGINT, SIG_IGN);
}

void ArmSigfpe() {
  struct sigaction action {};
  action.sa_sigaction = SigfpeAction;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGFPE, &action, nullptr);
}
