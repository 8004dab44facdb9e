/*
 * Checks that StdLogger's lines carry the ERROR level part, with the process id when the level is
 * INFO but not when it is ERROR. At the FATAL threshold ERROR lines are dropped. Fatal forms exit
 * with status 1, and a recording logger records each form's line before throwing.
 */
#include "core/aggregator/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/aggregator/testing/aggregator_test_util.h"
#include "tests/support/log_capture.h"

namespace qx::aggregator_wire {
namespace {

// The senders' lines carry the level part every other line has: ERROR
// with the process id at the default level, without it below INFO, and
// nothing below ERROR.
TEST(StdLogger, WritesAtErrorWithTheLevelPart) {
  {
    // At INFO the capture shows the pid part, which the find on lines[0] checks.
    testsupport::LogCapture logs(log::INFO);
    StdLogger().Printf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes- %v", 3, 46, 0,
                       "write unix ->/run/a.sock: broken pipe");
    StdLogger().Println("a", 1, "b");
    const auto lines = logs.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(logs.HasLine("ERROR", "error sending gob (3 obs 46 bytes) to aggregator: sent 0 bytes- write unix "
                                      "->/run/a.sock: broken pipe\n"))
        << lines[0];
    EXPECT_NE(lines[0].find("[ERROR] pid[" + std::to_string(getpid()) + "] error sending gob"), std::string::npos);
    EXPECT_NE(lines[1].find("[ERROR] pid["), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("a 1 b\n"), std::string::npos) << lines[1];
    // Println's text already ends in a newline, and Output must not add a second one.
    EXPECT_EQ(lines[1].find("\n\n"), std::string::npos);
  }
  {
    // At the ERROR threshold the line is kept, but without the pid part.
    testsupport::LogCapture logs(log::ERROR);
    StdLogger().Print("skipped");
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_NE(logs.Lines()[0].find("[ERROR] skipped\n"), std::string::npos) << logs.Lines()[0];
  }
  // A FATAL threshold drops ERROR lines entirely.
  testsupport::LogCapture logs(log::FATAL);
  StdLogger().Print("not written");
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(StdLogger, FatalFormsWriteAtFatalAndExit) {
  // The threadsafe death-test style re-runs the test binary for the child rather than forking the
  // current threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StdLogger().Fatalln("unable to create client for", "/x", ":", "why"), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] unable to create client for /x : why\n$");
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
      ::testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] unable to create client for /run/x.sock : refused\n$");
}

TEST(Logger, FatalAndPanicForms) {
  testing::RecordingLogger l;
  // RecordingLogger's Exit throws std::runtime_error, so the Fatal form returns control to the
  // test instead of ending it.
  EXPECT_THROW(l.Fatalln("unable to create client for", "x", ":", "why"), std::runtime_error);
  EXPECT_THROW(l.Panicf("bad %d", 3), rt::Fault);
  // The Panicf line has no newline because Sprintf adds none and the recording logger stores lines
  // as given.
  EXPECT_EQ(l.Lines(), (std::vector<std::string>{"unable to create client for x : why\n", "bad 3"}));
}

}  // namespace
}  // namespace qx::aggregator_wire
