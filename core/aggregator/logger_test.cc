#include "core/aggregator/logger.h"

#include <gtest/gtest.h>

#include "core/aggregator/testing/aggregator_test_util.h"
#include "tests/support/log_capture.h"

namespace qx::aggregator_wire {
namespace {

TEST(StdLogger, WritesWithoutLevelWhateverTheLevel) {
  testsupport::LogCapture logs(log::FATAL);
  StdLogger().Printf("error sending message to aggregator: %s", "boom");
  StdLogger().Println("a", 1, "b");
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("error sending message to aggregator: boom\n"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find('['), std::string::npos) << lines[0];  // no level, no pid
  EXPECT_NE(lines[1].find("a 1 b\n"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("\n\n"), std::string::npos);
}

// A fatal line ends the process: with the log elsewhere it also reaches
// standard error, still without a level.
TEST(StdLogger, FatalLineReachesStandardErrorAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testsupport::LogCapture logs(log::INFO);
        StdLogger().Fatalln("unable to create client for", "/run/x.sock", ":", "refused");
      },
      ::testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ unable to create client for /run/x.sock : refused\n$");
}

TEST(Logger, FatalAndPanicForms) {
  testing::RecordingLogger l;
  EXPECT_THROW(l.Fatalln("unable to create client for", "x", ":", "why"), std::runtime_error);
  EXPECT_THROW(l.Panicf("bad %d", 3), rt::Fault);
  EXPECT_EQ(l.Lines(), (std::vector<std::string>{"unable to create client for x : why\n", "bad 3"}));
}

}  // namespace
}  // namespace qx::aggregator_wire
