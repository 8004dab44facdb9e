/*
 * Drives a detector with threshold 10 along fixed timelines and checks the average, decay, run
 * length, High and ReportedRate after each bucket boundary, plus how repeated or backward seconds
 * are counted.
 */
#include "agents/queryagent/ratedetector/ratedetector.h"

#include <gtest/gtest.h>

namespace qx::ratedetector {
namespace {

rt::WallTime At(int64_t second) { return rt::WallTime(std::chrono::seconds(second)); }

// Twenty counts within one second of each of five consecutive buckets.
TEST(Detector, FiveBucketsOverTheThreshold) {
  Detector d = New(10);
  // Rounding down to a multiple of 90 puts base at a bucket start, so base + 90*b + 7 lies inside
  // bucket b.
  const int64_t base = 1700000010 / 90 * 90;  // start of a bucket
  struct After {
    double avg, decay, reported;
    int64_t over;
    bool high;
  };
  // The state once each bucket has begun (before its counts are added).
  const After want[] = {
      {0, 0, 0, 0, false},
      {20, 20, 9, 0, false},
      {20, 0, 9, 1, false},
      {20, 0, 9, 2, false},
      {20, 0, 20, 3, true},
  };
  // The first Inc of bucket 4 replaces the third closed average of 20, so the run reaches 3 and
  // ReportedRate switches from 10 - 1 = 9 to 20.
  for (int b = 0; b < 5; ++b) {
    const rt::WallTime t = At(base + 90 * b + 7);
    d.Inc(1.0, t);
    EXPECT_EQ(d.previousAvgRate, want[b].avg) << "bucket " << b;
    EXPECT_EQ(d.decay, want[b].decay) << "bucket " << b;
    EXPECT_EQ(d.iterationsOverThreshold, want[b].over) << "bucket " << b;
    EXPECT_EQ(d.High(), want[b].high) << "bucket " << b;
    EXPECT_EQ(d.ReportedRate(), want[b].reported) << "bucket " << b;
    // The other 19 calls share the same second, so the bucket holds 20 over one second with calls.
    for (int i = 1; i < 20; ++i) d.Inc(1.0, t);
    EXPECT_EQ(d.currentValue, 20);
    EXPECT_EQ(d.numSeconds, 1);
  }
  EXPECT_EQ(d.String(), "20.00\t0.00\t3\ttrue");
}

TEST(Detector, AverageIsPerSecondWithCallsAndADropEndsTheRun) {
  Detector d = New(10);
  const int64_t base = 1700000010 / 90 * 90;
  d.Inc(30, At(base));
  d.Inc(10, At(base + 50));  // two seconds with calls in this bucket
  d.Inc(20, At(base + 90));
  EXPECT_EQ(d.previousAvgRate, 20) << "(30 + 10) / 2, not divided by the 90 seconds of the bucket";
  d.Inc(20, At(base + 180));
  d.Inc(20, At(base + 270));
  EXPECT_EQ(d.iterationsOverThreshold, 2);
  EXPECT_FALSE(d.High());
  // Closing the last bucket of 20 replaces an average of 20, making the run 3 with decay 0, so
  // High holds.
  d.Inc(5, At(base + 360));
  EXPECT_EQ(d.iterationsOverThreshold, 3);
  EXPECT_TRUE(d.High());
  EXPECT_EQ(d.ReportedRate(), 20);
  // Closing the bucket of 5 gives decay 5 - 20 = -15; the replaced 20 still lengthens the run to
  // 4, but High fails on the decay.
  d.Inc(0, At(base + 450));
  EXPECT_EQ(d.previousAvgRate, 5);
  EXPECT_EQ(d.decay, -15);
  EXPECT_EQ(d.iterationsOverThreshold, 4);
  EXPECT_FALSE(d.High()) << "a decay at or below -0.5";
  EXPECT_EQ(d.ReportedRate(), 5);
  // The replaced average is now 5, below 10, so the run resets, and the new average 0 gives decay
  // 0 - 5 = -5.
  d.Inc(0, At(base + 540));
  EXPECT_EQ(d.iterationsOverThreshold, 0) << "the last average was below the threshold";
  EXPECT_EQ(d.String(), "0.00\t-5.00\t0\tfalse");
}

TEST(Detector, RepeatedCallsInOneSecondCountOneSecond) {
  Detector d = New(1);
  d.Inc(1, At(1700000000));
  d.Inc(1, At(1700000000));
  d.Inc(1, At(1700000001));
  EXPECT_EQ(d.numSeconds, 2);
  EXPECT_EQ(d.currentValue, 3);
  // A time going back does not add a second.
  d.Inc(1, At(1700000000));
  EXPECT_EQ(d.numSeconds, 2);
}

}  // namespace
}  // namespace qx::ratedetector
