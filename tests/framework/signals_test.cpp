#include "framework/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "framework/modelobject.h"

namespace {

// The run's state as the handlers see it through the hooks.
class SignalsTest : public ::testing::Test {
 protected:
  void Attach() {
    current_signal_targets.ctrl_c_state = &ctrl_c;
    for (int i = 0; i < 8; ++i) current_signal_targets.fpe_flags[i] = &fpe[i];
  }
  void TearDown() override {
    current_signal_targets.ctrl_c_state = nullptr;
    for (auto& hook : current_signal_targets.fpe_flags) hook = nullptr;
    DefaultSigint();
    signal(SIGFPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    termination_requested = 0;
  }
  static bool SigintIgnored() {
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    return now.sa_handler == SIG_IGN;
  }
  std::atomic<int> ctrl_c{0};
  std::atomic<int> fpe[8] = {};
};

TEST_F(SignalsTest, CtrlCMakesOneRequestAndIgnoresFurtherPresses) {
  Attach();
  ArmSigint();
  raise(SIGINT);
  EXPECT_EQ(ctrl_c.load(), 1);
  EXPECT_TRUE(SigintIgnored());
  raise(SIGINT);  // ignored: the process goes on
  ArmSigint();
  raise(SIGINT);  // a request is pending: no change
  EXPECT_EQ(ctrl_c.load(), 1);

  ctrl_c = 99;  // run being cancelled
  ArmSigint();
  raise(SIGINT);
  EXPECT_EQ(ctrl_c.load(), 99);
}

TEST_F(SignalsTest, CtrlCWithoutRunOnlyIgnoresTheSignal) {
  ArmSigint();
  raise(SIGINT);
  EXPECT_TRUE(SigintIgnored());
  EXPECT_EQ(ctrl_c.load(), 0);
}

// SIGTERM, with or without a run, leaves the process to end the run itself; a Ctrl-C after
// it brings no question.
TEST_F(SignalsTest, SigtermIsRecordedForTheProcessAndSilencesCtrlC) {
  ArmSigterm();
  raise(SIGTERM);  // the process survives
  EXPECT_EQ(termination_requested.load(), 1);
  Attach();
  raise(SIGTERM);
  EXPECT_EQ(termination_requested.load(), 1);
  EXPECT_EQ(ctrl_c.load(), 0);
  ArmSigint();
  raise(SIGINT);
  EXPECT_EQ(ctrl_c.load(), 0);
  EXPECT_TRUE(SigintIgnored());
}

TEST_F(SignalsTest, SentSigfpeRecordsOnceInEveryFlag) {
  Attach();
  ArmSigfpe();
  raise(SIGFPE);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fpe[i].load(), 1) << "flag " << i;

  // A second fault while the soil model's flag is still set changes nothing.
  fpe[0] = 2;
  fpe[3] = 0;
  raise(SIGFPE);
  EXPECT_EQ(fpe[0].load(), 2);
  EXPECT_EQ(fpe[3].load(), 0);
}

TEST_F(SignalsTest, SentSigfpeWithoutRunChangesNothing) {
  ArmSigfpe();
  raise(SIGFPE);  // the process survives
  for (const auto& flag : fpe) EXPECT_EQ(flag.load(), 0);
}

// Division by zero on values the compiler cannot see; the sanitizer would stop it
// before the processor faults.
__attribute__((no_sanitize("undefined"))) int Divide(int a, int b) {
  return a / b;
}

TEST(SignalsDeathTest, IntegerDivisionFaultEndsTheProcessWithItsCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [a, b] : {std::pair{1, 0}, std::pair{INT_MIN, -1}}) {
    SCOPED_TRACE(std::to_string(a) + " / " + std::to_string(b));
    volatile int num = a, den = b;
    EXPECT_EXIT(
        {
          ArmSigfpe();
          std::atomic<int> soil{0};
          current_signal_targets.fpe_flags[0] = &soil;
          volatile int quotient = Divide(num, den);
          (void)quotient;
        },
        ::testing::ExitedWithCode(err::integer_fault), "");
  }
}

// Where a file reader has put Ctrl-C back to its default, a Ctrl-C ends the process, unless a
// SIGTERM has come: from then on the process ends only through the end of its run.
TEST(SignalsDeathTest, CtrlCAtItsDefaultEndsTheProcessUnlessASigtermHasCome) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DefaultSigint();
        raise(SIGINT);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(
      {
        ArmSigterm();
        raise(SIGTERM);
        DefaultSigint();
        raise(SIGINT);
        std::exit(termination_requested.load() == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A SIGTERM sent before a Ctrl-C wins also while it is still pending, its handler not run yet
// (of two pending signals SIGINT comes first): the Ctrl-C neither ends the process at its
// default nor makes a request, with either handler.
TEST(SignalsDeathTest, ACtrlCBehindAPendingSigtermIsIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (void (*handling)() : {DefaultSigint, ArmSigint}) {
    SCOPED_TRACE(handling == DefaultSigint ? "at its default" : "the run's handler");
    EXPECT_EXIT(
        {
          std::atomic<int> ctrl_c{0};
          current_signal_targets.ctrl_c_state = &ctrl_c;
          ArmSigterm();
          handling();
          sigset_t term;
          sigemptyset(&term);
          sigaddset(&term, SIGTERM);
          pthread_sigmask(SIG_BLOCK, &term, nullptr);
          raise(SIGTERM);  // pending
          raise(SIGINT);
          pthread_sigmask(SIG_UNBLOCK, &term, nullptr);  // its handler runs now
          std::exit(termination_requested.load() == 1 && ctrl_c.load() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// After the switch the calling thread and the threads it makes later hold Ctrl-C and SIGTERM,
// and a SIGTERM sent to the process is still recorded, on the thread made for them.
TEST(SignalsDeathTest, StopSignalsComeToAThreadOfTheirOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(20);
        const auto holds_both = [] {
          sigset_t now;
          pthread_sigmask(SIG_BLOCK, nullptr, &now);
          return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1;
        };
        TakeStopSignalsOnOwnThread();
        ArmSigterm();
        bool later = false;
        std::thread([&] { later = holds_both(); }).join();
        kill(getpid(), SIGTERM);
        while (termination_requested.load() == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::exit(holds_both() && later ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The read of an answer on an input that stays open ends at a SIGTERM whenever it comes: just
// after the read is armed but before it starts (the moment a check of the request misses), and
// on another thread while the read waits. A read that still waits is ended by the alarm.
TEST(SignalsDeathTest, SigtermEndsTheReadOfAnAnswerAtAnyMoment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool other_thread : {false, true}) {
    SCOPED_TRACE(other_thread ? "on another thread, the read waiting" : "before the read");
    EXPECT_EXIT(
        {
          alarm(20);
          int input[2];
          if (pipe(input) != 0) std::exit(2);
          ArmSigterm();
          std::thread sender;
          char answer = 0;
          ssize_t got = 0;
          {
            const sigterm_interrupts_reads interruptible(input[0]);
            if (other_thread) {
              sender = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                raise(SIGTERM);
              });
            } else {
              raise(SIGTERM);
            }
            got = read(input[0], &answer, 1);
          }
          if (sender.joinable()) sender.join();
          std::exit(got <= 0 && termination_requested.load() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
