#include "agents/snifferagent/go_robust.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "agents/snifferagent/settings.h"
#include "core/runtime/fault.h"
#include "core/runtime/task.h"
#include "robustly/robustly.h"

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

}  // namespace
}  // namespace qx::snifferagent
