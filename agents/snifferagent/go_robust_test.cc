#include "agents/snifferagent/go_robust.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "agents/snifferagent/settings.h"
#include "core/runtime/exit.h"
#include "core/runtime/fault.h"
#include "log/log.h"
#include "core/runtime/task.h"
#include "robustly/robustly.h"
#include "tests/support/log_capture.h"

namespace qx::snifferagent {
namespace {

TEST(GoRobust, RestartsTheBodyAfterAFault) {
  robustly::SetStackWriterForTest([](const std::string&) {});
  // Shared with the task, which may still be unwinding when the test ends.
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<rt::WaitGroup>();
  done->add();
  GoRobust("robust-test", [runs, done] {
    if (++*runs < 3) throw rt::Fault("boom");
    done->done();
  });
  done->wait();
  EXPECT_EQ(runs->load(), 3);
  EXPECT_TRUE(Settings.robustly_options.PrintStack);
}


// A task that keeps faulting past the runner's limits ends the process with
// a non-zero status, after a log line that names it and the reason.
TEST(GoRobust, GivingUpIsLoggedAndEndsTheProcess) {
  robustly::SetStackWriterForTest([](const std::string&) {});
  testsupport::LogCapture logs(log::INFO);
  auto status = std::make_shared<std::atomic<int>>(-1);
  rt::SetExitFuncForTest([status](int s) { *status = s; });
  const robustly::RunOptions saved = Settings.robustly_options;
  // Over the limit from the eleventh fault on, with no grace period to speak of.
  Settings.robustly_options = robustly::RunOptions{1.0, std::chrono::nanoseconds(1), true, std::chrono::nanoseconds(0)};
  GoRobust("doomed", [] { throw rt::Fault("always"); });
  Settings.robustly_options = saved;
  while (rt::ExitCallsParkedForTest() < 1) std::this_thread::yield();
  EXPECT_EQ(status->load(), 2);
  EXPECT_TRUE(logs.HasLine("ERROR", "task doomed: giving up after ")) << ::testing::PrintToString(logs.Lines());
}

}  // namespace
}  // namespace qx::snifferagent
