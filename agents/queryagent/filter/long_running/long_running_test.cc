#include "agents/queryagent/filter/long_running/long_running.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "agents/queryagent/filter/testing/test_event.h"

namespace qx::filter::long_running {
namespace {

using namespace std::chrono_literals;
using testutil::At;
using testutil::TestEvent;

TEST(LongRunningFilter, Table) {
  struct Case {
    rt::Duration d;
    Result in, want;
  };
  const Case cases[] = {
      {1500ms, Result(), SAMPLE | IMPORTANT},
      {1s + 1ns, UNIMPORTANT, UNIMPORTANT | SAMPLE | IMPORTANT},
      {1s, Result(), Result()},  // not above the threshold
      {500ms, Result(), Result()},
      {0ns, Result(), UNIMPORTANT},
      {1us, SAMPLE, SAMPLE | UNIMPORTANT},
      {1001ns, Result(), Result()},
      {999ns, Result(), Result()},
  };
  LongRunningFilter f(1.0);
  for (const auto& c : cases) {
    TestEvent e;
    e.duration = c.d;
    EXPECT_EQ(f.Check(At(1), e, c.in), c.want) << c.d.count();
  }
}

TEST(LongRunningFilter, FractionalThreshold) {
  LongRunningFilter f(0.25);
  TestEvent e;
  e.duration = 250ms;
  EXPECT_EQ(f.Check(At(1), e, Result()), Result());
  e.duration = 250ms + 1us;
  EXPECT_EQ(f.Check(At(1), e, Result()), SAMPLE | IMPORTANT);
}

// The filter compares nanoseconds with the first duration above the
// threshold; the answer must be that of the comparison in seconds, for
// durations around that first one, around whole and half seconds, at the
// ends of the range and spread over it, for thresholds of every sort.
TEST(LongRunningFilter, SameAnswerAsTheComparisonInSeconds) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  auto seconds = [](int64_t ns) {
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) * 1e-9;
  };
  const double thresholds[] = {1.0, 0.25, 0.1, 1e-9, 1e-10, 0.0, -0.0, -1.0, -2.5, 3.7, 1e9, 9.2e9, 9.3e9,
                               -9.3e9, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 rng(7);
  for (double t : thresholds) {
    SCOPED_TRACE(t);
    LongRunningFilter f(t);
    std::vector<int64_t> ns = {0, 1, -1, 999, 1000, 1001, kMin, kMin + 1, kMax, kMax - 1};
    for (int64_t base : {int64_t{0}, int64_t{1000000000}, int64_t{-1000000000}, int64_t{250000000},
                         int64_t{100000000}, int64_t{3700000000}}) {
      for (int64_t d = -3; d <= 3; ++d) ns.push_back(base + d);
    }
    // Around the durations whose seconds lie nearest the threshold.
    if (std::isfinite(t) && std::abs(t) < 9e9) {
      const auto near = static_cast<int64_t>(t * 1e9);
      for (int64_t d = -3; d <= 3; ++d) ns.push_back(near + d);
    }
    for (int i = 0; i < 2000; ++i) ns.push_back(static_cast<int64_t>(rng()));
    for (int i = 0; i < 2000; ++i) ns.push_back(static_cast<int64_t>(rng() % 4000000000) - 1000000000);
    for (int64_t n : ns) {
      TestEvent e;
      e.duration = rt::Duration(n);
      const bool above = seconds(n) > t;
      ASSERT_EQ(f.Check(At(1), e, Result()).Has(SAMPLE | IMPORTANT), above) << n;
    }
  }
}

}  // namespace
}  // namespace qx::filter::long_running
