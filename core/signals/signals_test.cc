#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/runtime/chan.h"
#include "core/runtime/task.h"

namespace qx::signals {
namespace {

using namespace std::chrono_literals;

// A far bound that only keeps a broken implementation from hanging a test.
constexpr auto kGuard = 30s;

class SignalsDeathTest : public ::testing::Test {
 protected:
  // Each case runs in a fresh process (the handler can be started once per
  // process and changes signal dispositions).
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A broken handler fails the case instead of hanging it.
void GuardAgainstHanging() { alarm(30); }

// Starts the handler on its own task and returns once it takes the signals;
// every signal taken goes to the queue.
rt::ChanPtr<int> StartHandler(rt::ChanPtr<rt::Unit> gate = nullptr) {
  auto got = rt::MakeChan<int>(8);
  auto ready = rt::MakeChan<rt::Unit>(0);
  rt::Go("signals", [got, gate, ready] {
    HandleStandardSignals(
        [got, gate](int sig) {
          got->send(sig);
          if (gate) gate->recv();
        },
        [ready] { ready->close(); });
  });
  if (!ready->recv_for(kGuard) && !ready->closed()) _exit(60);
  return got;
}

int Next(rt::Chan<int>& got) { return got.recv_for(kGuard).value_or(-1); }

TEST(SignalString, NamesAsGoPrintsThem) {
  EXPECT_EQ(SignalString(SIGHUP), "hangup");
  EXPECT_EQ(SignalString(SIGINT), "interrupt");
  EXPECT_EQ(SignalString(SIGTERM), "terminated");
  EXPECT_EQ(SignalString(SIGQUIT), "quit");
  EXPECT_EQ(SignalString(SIGSYS), "bad system call");
  EXPECT_EQ(SignalString(0), "signal 0");
  EXPECT_EQ(SignalString(32), "signal 32");
  EXPECT_EQ(SignalString(-1), "signal -1");
}

TEST_F(SignalsDeathTest, EachStandardSignalReachesTheCallbackAndNothingElseEndsTheProcess) {
  EXPECT_EXIT(
      {
        GuardAgainstHanging();
        if (BlockStandardSignals()) _exit(10);
        auto got = StartHandler();
        for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
          kill(getpid(), sig);
          if (Next(*got) != sig) _exit(20 + sig);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Before a task takes them, a standard signal ends the process at once, as
// its default action does, whatever the thread it lands on is doing (here:
// waiting on a queue, as start-up waits on a fetch or a blocked log write);
// one the process inherited as ignored stays ignored until then.
TEST_F(SignalsDeathTest, BeforeATaskTakesThemASignalHasItsInheritedEffect) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          GuardAgainstHanging();
          if (InstallStandardSignals()) _exit(10);
          auto never = rt::MakeChan<rt::Unit>(0);
          rt::Go("start-up", [never] { never->recv(); });
          kill(getpid(), sig);
          never->recv();
        },
        ::testing::KilledBySignal(sig), "");
  }
  EXPECT_EXIT(
      {
        GuardAgainstHanging();
        signal(SIGHUP, SIG_IGN);  // as nohup starts a program
        if (InstallStandardSignals()) _exit(10);
        kill(getpid(), SIGHUP);
        // Still here: the handler then takes it like the others.
        auto got = StartHandler();
        kill(getpid(), SIGHUP);
        _exit(Next(*got) == SIGHUP ? 0 : 70);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalsDeathTest, AnotherSignalsHandlerInterruptingTheWaitDoesNotStopIt) {
  // The CPU profiler's SIGPROF interrupts sigwaitinfo the same way.
  EXPECT_EXIT(
      {
        GuardAgainstHanging();
        static std::atomic<int> usr1{0};
        signal(SIGUSR1, [](int) { usr1.fetch_add(1); });
        if (BlockStandardSignals()) _exit(10);
        std::atomic<pid_t> taker{0};
        auto got = rt::MakeChan<int>(8);
        auto ready = rt::MakeChan<rt::Unit>(0);
        rt::Go("signals", [got, &taker, ready] {
          taker = static_cast<pid_t>(::syscall(SYS_gettid));
          HandleStandardSignals([got](int sig) { got->send(sig); }, [ready] { ready->close(); });
        });
        ready->recv();
        for (int i = 1; i <= 3; ++i) {
          ::syscall(SYS_tgkill, getpid(), taker.load(), SIGUSR1);
          while (usr1.load() < i) std::this_thread::yield();
        }
        kill(getpid(), SIGHUP);
        _exit(Next(*got) == SIGHUP ? 0 : 30);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalsDeathTest, ASignalOnAThreadThatDoesNotBlockItIsForwardedNotFatal) {
  EXPECT_EXIT(
      {
        GuardAgainstHanging();
        // This thread never blocks the signals; the handler's task does.
        auto got = StartHandler();
        ::syscall(SYS_tgkill, getpid(), ::syscall(SYS_gettid), SIGTERM);
        _exit(Next(*got) == SIGTERM ? 0 : 40);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalsDeathTest, SignalsArrivingDuringTheCallbackWaitOneOfEachKind) {
  EXPECT_EXIT(
      {
        GuardAgainstHanging();
        if (BlockStandardSignals()) _exit(10);
        auto gate = rt::MakeChan<rt::Unit>(0);
        auto got = StartHandler(gate);
        kill(getpid(), SIGTERM);
        if (Next(*got) != SIGTERM) _exit(50);
        // The callback is busy: these stay pending, merged by kind.
        kill(getpid(), SIGINT);
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGHUP);
        sigset_t pending;
        do {
          sigpending(&pending);
        } while (!sigismember(&pending, SIGINT) || !sigismember(&pending, SIGHUP));
        gate->close();
        if (Next(*got) != SIGHUP) _exit(51);  // lowest number first
        if (Next(*got) != SIGINT) _exit(52);
        // The second SIGHUP was merged: the next one taken is a new signal.
        kill(getpid(), SIGTERM);
        _exit(Next(*got) == SIGTERM ? 0 : 53);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalsDeathTest, ASecondTakerIsAProgrammingError) {
  EXPECT_EXIT(
      {
        GuardAgainstHanging();
        if (BlockStandardSignals()) _exit(10);
        StartHandler();
        // A fault on a task ends the process with status 2 and its message.
        rt::Go("second", [] { HandleStandardSignals([](int) {}); });
        for (;;) pause();
      },
      ::testing::ExitedWithCode(2), "already handled by another task");
}

}  // namespace
}  // namespace qx::signals
