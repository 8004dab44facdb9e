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

// With the agent's own limits: each fault is written with its stack and the
// body runs again.
TEST(GoRobust, RestartsTheBodyAfterAFault) {
  // Shared with the task, which may still be unwinding when the test ends.
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto stacks = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<rt::WaitGroup>();
  done->add();
  robustly::RunOptions opts = Settings.robustly_options;
  opts.Output = [stacks](const std::string& text) {
    if (text.rfind("[robustly] boom\n", 0) == 0) ++*stacks;
  };
  GoRobust(
      "robust-test",
      [runs, done] {
        if (++*runs < 3) throw rt::Fault("boom");
        done->done();
      },
      opts);
  done->wait();
  EXPECT_EQ(runs->load(), 3);
  EXPECT_EQ(stacks->load(), 2);
}


// A task that keeps faulting past the runner's limits ends the process with
// a non-zero status, after a log line that names it and the reason.
TEST(GoRobust, GivingUpIsLoggedAndEndsTheProcess) {
  testsupport::LogCapture logs(log::INFO);
  auto status = std::make_shared<std::atomic<int>>(-1);
  rt::SetExitFuncForTest([status](int s) { *status = s; });
  // Over the limit from the eleventh fault on, with no grace period to speak of.
  const robustly::RunOptions opts{1.0, std::chrono::nanoseconds(1), true, std::chrono::nanoseconds(0),
                                  [](const std::string&) {}};
  GoRobust("doomed", [] { throw rt::Fault("always"); }, opts);
  while (rt::ExitCallsParkedForTest() < 1) std::this_thread::yield();
  EXPECT_EQ(status->load(), 2);
  EXPECT_TRUE(logs.HasLine("ERROR", "task doomed: giving up after ")) << ::testing::PrintToString(logs.Lines());
}

}  // namespace
}  // namespace qx::snifferagent
