/*
 * Tests Run against a manual clock that each test advances itself, so the gaps between faults are
 * exact and no real time passes. Recorded sends the PrintStack output into lines_ so a test can
 * check what was written. The cases cover a normal return, counting and printing faults, giving up
 * under a sustained fast rate, retrying slow faults indefinitely, resetting the over-limit period,
 * and waiting out RetryDelay from a second thread.
 */
#include "robustly/robustly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime/fault.h"

namespace qx::robustly {
namespace {

class RobustlyTest : public ::testing::Test {
 protected:
  // The options with their stack lines recorded in lines_.
  RunOptions Recorded(RunOptions opts) {
    // The lambda holds this, so options built here must not outlive the fixture.
    opts.Output = [this](const std::string& s) { lines_.push_back(s); };
    return opts;
  }
  std::vector<std::string> lines_;
};

TEST_F(RobustlyTest, ReturnsZeroWhenTheFunctionReturns) {
  rt::ManualClock clock;
  // Nothing is printed even with PrintStack on, because printing happens only after a fault.
  EXPECT_EQ(robustly::Run([] {}, nullptr, clock), 0);
  const RunOptions opts = Recorded({1.0, std::chrono::seconds(5), true, rt::Duration(0)});
  EXPECT_EQ(robustly::Run([] {}, &opts, clock), 0);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(RobustlyTest, CountsFaultsAndPrintsEachWithItsStack) {
  rt::ManualClock clock;
  int calls = 0;
  const RunOptions opts = Recorded({1.0, std::chrono::seconds(5), true, rt::Duration(0)});
  int n = robustly::Run(
      [&] {
        // Calls 1 to 3 fault and call 4 returns, so Run reports 3 faults after 4 calls.
        if (++calls <= 3) throw rt::Fault("boom " + std::to_string(calls));
      },
      &opts, clock);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0].rfind("[robustly] boom 1\n", 0), 0u) << lines_[0];
  // A line longer than the message plus its two newlines shows that a stack was written between
  // them.
  EXPECT_GT(lines_[0].size(), std::string("[robustly] boom 1\n\n").size()) << "stack missing";
}

TEST_F(RobustlyTest, NoStackLinesWithoutPrintStack) {
  rt::ManualClock clock;
  int calls = 0;
  const RunOptions opts = Recorded({1.0, std::chrono::seconds(5), false, rt::Duration(0)});
  // std::runtime_error takes the std::exception branch; two faults and then a return give 2.
  EXPECT_EQ(robustly::Run([&] { if (++calls < 3) throw std::runtime_error("x"); }, &opts, clock), 2);
  EXPECT_TRUE(lines_.empty());
}

// The agent's limits: 1 fault/s for 5 s. A function that faults every 10 ms
// gives up about five seconds after its eleventh fault (the first that counts).
TEST_F(RobustlyTest, GivesUpWhenFaultsStayTooFastPastTheTimeout) {
  rt::ManualClock clock;
  RunOptions opts{1.0, std::chrono::seconds(5), false, rt::Duration(0)};
  int calls = 0;
  rt::WallTime start = clock.Now();
  rt::WallTime eleventh{};
  std::string msg;
  try {
    robustly::Run(
        [&] {
          // Advancing before each throw makes every gap, including the first one from the start,
          // exactly 10 ms. Each sample is then 100/s, which the message shows as 100.00/sec.
          clock.Advance(std::chrono::milliseconds(10));
          if (++calls == 11) eleventh = clock.Now();
          throw rt::Fault("again");
        },
        &opts, clock);
    FAIL() << "Run returned";
  } catch (const rt::Fault& f) {
    msg = f.what();
  }
  EXPECT_EQ(msg.rfind("giving up after ", 0), 0u) << msg;
  EXPECT_NE(msg.find(" errors at 100.00/sec since "), std::string::npos) << msg;
  double after_eleventh = std::chrono::duration<double>(clock.Now() - eleventh).count();
  EXPECT_GE(after_eleventh, 5.0);
  EXPECT_LT(after_eleventh, 5.02);
  // Every call faulted, so the count in the message equals the number of calls.
  EXPECT_EQ(msg.find(std::to_string(calls) + " errors"), std::string("giving up after ").size());
  (void)start;
}

TEST_F(RobustlyTest, SlowFaultsAreRestartedForEver) {
  rt::ManualClock clock;
  RunOptions opts{1.0, std::chrono::seconds(5), false, rt::Duration(0)};
  int calls = 0;
  int n = robustly::Run(
      [&] {
        // Each 1.5 s gap gives a sample of about 0.67/s, under the limit of 1, so all 199 faults
        // are retried.
        clock.Advance(std::chrono::milliseconds(1500));
        if (++calls < 200) throw rt::Fault("slow");
      },
      &opts, clock);
  EXPECT_EQ(n, 199);
}

// A burst above the limit that drops back below before the timeout resets
// the over-limit period.
TEST_F(RobustlyTest, DippingBelowTheLimitRestartsTheGracePeriod) {
  rt::ManualClock clock;
  RunOptions opts{1.0, std::chrono::seconds(1), false, rt::Duration(0)};  // decay 1: average = latest rate
  std::vector<int> gaps_ms;
  for (int i = 0; i < 10; ++i) gaps_ms.push_back(100);  // warm-up
  for (int round = 0; round < 20; ++round) {
    // Each round gives 0.8 s of 10/s samples, shorter than the 1 s timeout, then a 2 s gap whose
    // sample is 0.5/s.
    for (int i = 0; i < 8; ++i) gaps_ms.push_back(100);  // 0.8 s above the limit
    gaps_ms.push_back(2000);                             // then below it
  }
  size_t calls = 0;
  int n = robustly::Run(
      [&] {
        // Once every gap is used the function returns, so Run returns the number of gaps only if
        // it never gave up.
        if (calls == gaps_ms.size()) return;
        clock.Advance(std::chrono::milliseconds(gaps_ms[calls++]));
        throw rt::Fault("burst");
      },
      &opts, clock);
  EXPECT_EQ(static_cast<size_t>(n), gaps_ms.size());
}

TEST_F(RobustlyTest, RetryDelayWaitsOnTheClock) {
  rt::ManualClock clock;
  RunOptions opts{1.0, std::chrono::seconds(5), false, std::chrono::seconds(2)};
  int calls = 0;
  rt::WallTime start = clock.Now();
  // Run sleeps on the clock in another thread. AwaitSleepers waits until it is asleep before each
  // advance, so the two 2 s delays add up to exactly 4 s.
  std::thread t([&] { robustly::Run([&] { if (++calls < 3) throw rt::Fault("x"); }, &opts, clock); });
  clock.AwaitSleepers(1);
  clock.Advance(std::chrono::seconds(2));
  clock.AwaitSleepers(1);
  clock.Advance(std::chrono::seconds(2));
  t.join();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(4));
}

}  // namespace
}  // namespace qx::robustly
