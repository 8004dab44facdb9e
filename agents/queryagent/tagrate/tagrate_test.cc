#include "agents/queryagent/tagrate/tagrate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace qx::tagrate {
namespace {

// What one AddTag gave the rate detector: 1 for a new pair, 0 otherwise.
double Added(Detector& d, std::string_view name, std::string_view value, ts::Ts now) {
  const ratedetector::Detector& r = d.RateDetector();
  const double before = r.currentValue;
  const int64_t bucket = r.currentTime / r.bucketWidth;
  d.AddTag(name, value, now);
  return r.currentTime / r.bucketWidth == bucket ? r.currentValue - before : r.currentValue;
}

TEST(TagRate, APairIsNewWhenUnseenForTheTimeThreshold) {
  auto d = *NewDetector(7500, 60, 10.0);
  struct Step {
    ts::Ts now;
    double added;
  };
  // Every call refreshes the pair's time; 190 - 60 = 130 is not after the
  // time 130, so the pair is new again at 190, and at 251 after 191.
  const Step steps[] = {{100, 1}, {130, 0}, {190, 1}, {191, 0}, {251, 1}};
  for (const auto& s : steps) EXPECT_EQ(Added(*d, "app", "billing", s.now), s.added) << "at " << s.now;
  EXPECT_EQ(Added(*d, "app", "search", 251), 1) << "another value is another pair";
}

TEST(TagRate, KeyIsTheCrc32OfNameEqualsValue) {
  auto d = *NewDetector(1, 60, 10.0);
  d->AddTag("a", "b=c", 1000);
  d->AddTag("a=b", "c", 1001);  // same bytes "a=b=c": seen one second ago
  EXPECT_EQ(d->RateDetector().currentValue, 1);
}

TEST(TagRate, NewPairsFeedTheRateDetectorAtTheirSecond) {
  auto d = *NewDetector(7500, 60, 10.0);
  const ts::Ts base = 1700000010 / 90 * 90;
  for (int i = 0; i < 30; ++i) d->AddTag("user", "u" + std::to_string(i), base + 5);
  for (int i = 0; i < 10; ++i) d->AddTag("user", "v" + std::to_string(i), base + 6);
  d->AddTag("user", "w", base + 90);  // next bucket: the first one averages 40 / 2
  EXPECT_EQ(d->RateDetector().previousAvgRate, 20);
  EXPECT_EQ(d->RateDetector().ReportedRate(), 9) << "not high yet";
}

TEST(TagRate, SizesTheSketchCannotServeAreRefused) {
  auto r = NewDetector(0, 60, 10.0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().String(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace qx::tagrate
