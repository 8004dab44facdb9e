#include "agents/common/fatal.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/runtime/clock.h"
#include "core/runtime/fault.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::common {
namespace {

class FatalTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

struct LevelCase {
  int level;
  const char* stderr_regex;
};

// The line always carries the process id, whatever the level; at DISABLED
// nothing is written, and the status is the caller's in every case.
TEST_F(FatalTest, FatallnWritesOneLineWithThePidAndExitsWithItsStatus) {
  const LevelCase cases[] = {
      {log::INFO, "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] bad proxy: unknown scheme ftp 42\n$"},
      {log::WARN, "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] bad proxy: unknown scheme ftp 42\n$"},
      {log::SOURCE, "^[0-9/]+ [0-9:]+ fatal_test\\.cc:[0-9]+: \\[FATAL\\] pid\\[[0-9]+\\] bad proxy: unknown scheme ftp 42\n$"},
      {log::DISABLED, "^$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EXIT(
        {
          log::SetLevel(c.level);
          Fatalln(4, "bad proxy:", "unknown scheme ftp", 42);
        },
        ::testing::ExitedWithCode(4), c.stderr_regex);
  }
}

// A log output that never returns, as a hung terminal or syslog would.
class BlockedOutput : public log::Output {
 public:
  void WriteLine(const std::string&) override {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [] { return false; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST_F(FatalTest, SafetyTimerEndsTheProcessWhenTheLogBlocks) {
  EXPECT_EXIT(
      {
        rt::ManualClock clock;
        SetFatalClockForTest(&clock);
        log::SetOutput(std::make_unique<BlockedOutput>());
        rt::Go("fatal", [] { Fatalln(7, "failed to get config from the API:", "timeout"); });
        clock.AwaitSleepers(1);
        clock.Advance(kFatalSafetyDelay - std::chrono::milliseconds(1));
        clock.Advance(std::chrono::milliseconds(1));
        // Not reached: the timer's exit ends the process.
        std::abort();
      },
      ::testing::ExitedWithCode(7), "");
}

TEST_F(FatalTest, CatchPanicLogsTheFaultWithItsStackAndExits125) {
  EXPECT_EXIT(
      {
        try {
          throw rt::Fault("index out of range [3] with length 2");
        } catch (...) {
          CatchPanic(std::current_exception());
        }
      },
      ::testing::ExitedWithCode(125),
      "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: index out of range \\[3\\] with length 2 \t.*\n");
  EXPECT_EXIT(
      {
        try {
          throw std::runtime_error("plain");
        } catch (...) {
          CatchPanic(std::current_exception());
        }
      },
      ::testing::ExitedWithCode(125), "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: plain ");
}

}  // namespace
}  // namespace qx::common
