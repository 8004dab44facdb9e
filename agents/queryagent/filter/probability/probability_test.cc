#include "agents/queryagent/filter/probability/probability.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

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

// The filter as the sketch alone decides it, without the record of recent
// families: the answer the filter must give.
struct SketchOnly {
  double interval;
  lastseen32::Sketch sketch;
  RandFunc rand;
  uint32_t rateLimitTime = 0, rateLimitRemaining = 0;
  Result Check(uint32_t nowS, uint64_t id, Result result) {
    const uint32_t last = sketch.Lookup(id);
    if (last == nowS) return result;
    const double elapsed = static_cast<double>(static_cast<uint32_t>(nowS - last));
    if (result.Has(UNIMPORTANT) && !result.Has(IMPORTANT) && elapsed < interval) return result;
    const double ratio = elapsed / interval;
    if (ratio >= 1.0 || ratio >= 1.0 - rand()) {
      if (rateLimitTime != nowS) {
        rateLimitTime = nowS;
        rateLimitRemaining = kSamplesPerSecond;
      }
      if (rateLimitRemaining > 0) {
        --rateLimitRemaining;
        result |= SAMPLE;
      }
    }
    sketch.Update(id, nowS);
    return result;
  }
};

// Long random runs over few families, with sketches small enough that
// families share cells and ids that share slots of the record, time going
// forward in small and large steps and sometimes back: every answer, and
// every draw of a random number, is that of the sketch alone.
TEST(ProbabilityFilter, SameAnswersAsTheSketchAlone) {
  // Ids of the same slot of the record as id 1, and others.
  std::vector<uint64_t> ids = {1, 2, 3, 0, 0xffffffffffffffffULL};
  for (uint64_t id = 4; ids.size() < 8; ++id) {
    if (ProbabilityFilter::RecentSlot(id) == ProbabilityFilter::RecentSlot(1)) ids.push_back(id);
  }
  for (uint64_t id = 100; id < 140; ++id) ids.push_back(id * 0x9E3779B97F4A7C15ULL);
  struct Setting {
    double interval;
    int64_t sketchSize;
  };
  for (const Setting& st : {Setting{1, 1}, Setting{3, 1}, Setting{5, 3}, Setting{7.5, 20}, Setting{360, 7500}}) {
    SCOPED_TRACE(testing::Message() << st.interval << " " << st.sketchSize);
    std::mt19937_64 drawsA(11), drawsB(11);
    int nA = 0, nB = 0;
    auto f = New(st.interval, st.sketchSize, [&] {
      ++nA;
      return static_cast<double>(drawsA() >> 11) * 0x1.0p-53;
    });
    SketchOnly want{st.interval, lastseen32::NewSketch(st.sketchSize).value(), [&] {
                      ++nB;
                      return static_cast<double>(drawsB() >> 11) * 0x1.0p-53;
                    }};
    std::mt19937_64 rng(st.sketchSize);
    int64_t s = 1000;
    const Result results[] = {Result(), UNIMPORTANT, UNIMPORTANT | IMPORTANT, SAMPLE | IMPORTANT, UNIMPORTANT | SAMPLE};
    for (int i = 0; i < 20000; ++i) {
      const uint64_t step = rng() % 100;
      if (step < 5) {
        s -= static_cast<int64_t>(rng() % 3) + 1;  // back
      } else if (step < 25) {
        s += 1;
      } else if (step < 28) {
        s += static_cast<int64_t>(rng() % 20) + 2;
      }
      TestEvent e;
      e.id = ids[rng() % ids.size()];
      const Result in = results[rng() % std::size(results)];
      const Result got = f->Check(At(s, static_cast<int64_t>(rng() % 1000000000)), e, in);
      ASSERT_EQ(got, want.Check(static_cast<uint32_t>(s), e.id, in)) << i;
      ASSERT_EQ(nA, nB) << i;
    }
  }
}

}  // namespace
}  // namespace qx::filter::probability
