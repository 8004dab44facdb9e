#include "agents/common/fatal.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/runtime/clock.h"
#include "core/runtime/fault.h"
#include "core/runtime/task.h"
#include "log/log.h"
#include "tests/support/log_capture.h"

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

// The line always carries the process id, whatever the level (at DISABLED
// too, where it goes to standard error only), and the status is the
// caller's in every case.
TEST_F(FatalTest, FatallnWritesOneLineWithThePidAndExitsWithItsStatus) {
  const LevelCase cases[] = {
      {log::INFO, "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] bad proxy: unknown scheme ftp 42\n$"},
      {log::WARN, "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] bad proxy: unknown scheme ftp 42\n$"},
      {log::SOURCE, "^[0-9/]+ [0-9:]+ fatal_test\\.cc:[0-9]+: \\[FATAL\\] pid\\[[0-9]+\\] bad proxy: unknown scheme ftp 42\n$"},
      {log::DISABLED, "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] bad proxy: unknown scheme ftp 42\n$"},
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

// With the log in a file or on syslog (here a capture), the line also
// reaches standard error, once; a fault's line as well.
TEST_F(FatalTest, LinesReachStandardErrorWhenTheLogGoesElsewhere) {
  EXPECT_EXIT(
      {
        testsupport::LogCapture log(log::INFO);
        Fatalln(3, "api-token flag required.");
      },
      ::testing::ExitedWithCode(3), "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] api-token flag required\\.\n$");
  EXPECT_EXIT(
      {
        testsupport::LogCapture log(log::INFO);
        try {
          throw std::runtime_error("plain");
        } catch (...) {
          CatchPanic(std::current_exception());
        }
      },
      ::testing::ExitedWithCode(125), "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] PANIC: plain ");
}

TEST_F(FatalTest, SafetyTimerEndsTheProcessWhenTheLogBlocks) {
  EXPECT_EXIT(
      {
        rt::ManualClock clock;
        rt::SetExitGuardClockForTest(&clock);  // the safety timer is the exit's guard
        log::SetOutput(std::make_unique<testsupport::BlockedLogOutput>());
        rt::Go("fatal", [] { Fatalln(7, "failed to get config from the API:", "timeout"); });
        clock.AwaitSleepers(1);
        clock.Advance(kFatalSafetyDelay - std::chrono::milliseconds(1));
        clock.Advance(std::chrono::milliseconds(1));
        // The timer's exit, on a thread of its own, ends the process.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::_Exit(4);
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
