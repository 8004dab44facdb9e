#include "agents/queryagent/filter/probability/probability.h"

#include <gtest/gtest.h>

#include <deque>

#include "agents/queryagent/filter/testing/test_event.h"
#include "core/runtime/fault.h"

namespace qx::filter::probability {
namespace {

using testutil::At;
using testutil::TestEvent;

// Answers the scripted numbers in order and counts the draws; a draw beyond
// the script fails the test.
struct Script {
  std::deque<double> next;
  int draws = 0;
  RandFunc Func() {
    return [this] {
      ++draws;
      if (next.empty()) {
        ADD_FAILURE() << "unscripted draw";
        return 0.0;
      }
      double r = next.front();
      next.pop_front();
      return r;
    };
  }
};

TEST(ProbabilityFilter, OffSettingsGiveTheDummy) {
  EXPECT_NE(dynamic_cast<DummyFilter*>(New(0.99, 7500).get()), nullptr);
  EXPECT_NE(dynamic_cast<DummyFilter*>(New(360, 0).get()), nullptr);
  EXPECT_NE(dynamic_cast<DummyFilter*>(New(360, -1).get()), nullptr);
  EXPECT_EQ(dynamic_cast<DummyFilter*>(New(1.0, 1).get()), nullptr);
  EXPECT_THROW(New(360, 45806), rt::Fault);
}

// A family never seen is sampled for certain; one seen 10 s ago with chance
// 10/360: the draw succeeds when 10/360 >= 1 - r.
TEST(ProbabilityFilter, ChanceIsElapsedOverInterval) {
  Script s;
  auto f = New(360, 7500, s.Func());
  TestEvent e;
  e.id = 5;
  s.next = {0.0};  // unused: a ratio of 1 or more needs no luck, but may draw
  EXPECT_EQ(f->Check(At(1000), e, Result()), SAMPLE);
  s.next.clear();

  const double chance = 10.0 / 360.0;
  s.next = {1.0 - chance - 1e-9};  // just short
  EXPECT_EQ(f->Check(At(1010), e, Result()), Result());
  s.next = {1.0 - chance + 1e-9};  // just enough
  EXPECT_EQ(f->Check(At(1020), e, Result()), SAMPLE);
  // The same second again: nothing happens, nothing is drawn.
  const int draws = s.draws;
  EXPECT_EQ(f->Check(At(1020, 500000000), e, Result()), Result());
  EXPECT_EQ(s.draws, draws);
}

TEST(ProbabilityFilter, EveryConsideredEventRefreshesTheFamily) {
  Script s;
  auto f = New(360, 7500, s.Func());
  TestEvent e;
  s.next = {0.0, 0.0, 0.0};
  EXPECT_EQ(f->Check(At(1000), e, Result()), SAMPLE);
  EXPECT_EQ(f->Check(At(1100), e, Result()), Result());  // 100/360 < 1 - 0
  // Measured from 1100, not 1000: 359 s is still short of certainty.
  EXPECT_EQ(f->Check(At(1459), e, Result()), Result());
  EXPECT_EQ(f->Check(At(1819), e, Result()), SAMPLE);  // 360 s after 1459
}

TEST(ProbabilityFilter, UnimportantOnlyAfterTheInterval) {
  Script s;
  auto f = New(360, 7500, s.Func());
  TestEvent e;
  s.next = {0.999};
  EXPECT_EQ(f->Check(At(1000), e, UNIMPORTANT), UNIMPORTANT | SAMPLE);  // never seen
  // Within the interval an unimportant result is not considered: no draw,
  // and the family's time stays at 1000.
  EXPECT_EQ(f->Check(At(1200), e, UNIMPORTANT), UNIMPORTANT);
  EXPECT_EQ(s.draws, 0);
  EXPECT_EQ(f->Check(At(1360), e, UNIMPORTANT), UNIMPORTANT | SAMPLE);
  // IMPORTANT lifts the rule.
  s.next = {0.999};
  EXPECT_EQ(f->Check(At(1361), e, UNIMPORTANT | IMPORTANT), UNIMPORTANT | IMPORTANT | SAMPLE);
}

TEST(ProbabilityFilter, FiveSamplesPerSecondOverAllFamilies) {
  Script s;
  auto f = New(360, 7500, s.Func());
  TestEvent e;
  int sampled = 0;
  for (uint64_t id = 1; id <= 8; ++id) {
    s.next.push_back(0.0);
    e.id = id;
    if (f->Check(At(2000), e, Result()).Has(SAMPLE)) ++sampled;
  }
  EXPECT_EQ(sampled, 5);
  // The families held back were recorded all the same.
  e.id = 8;
  EXPECT_EQ(f->Check(At(2000), e, Result()), Result());
  // A new second brings a new budget.
  e.id = 9;
  s.next = {0.0};
  EXPECT_EQ(f->Check(At(2001), e, Result()), SAMPLE);
}

TEST(ProbabilityFilter, DefaultRandIsInUnitInterval) {
  auto r = DefaultRand();
  double lo = 1, hi = 0;
  for (int i = 0; i < 10000; ++i) {
    const double v = r();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

}  // namespace
}  // namespace qx::filter::probability
