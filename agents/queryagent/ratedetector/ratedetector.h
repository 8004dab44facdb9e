// Averages a per-second count over fixed buckets of time and tells when the
// average stays above a threshold. The average is per second in which Inc
// was called, so seconds without calls do not lower it. Not synchronised:
// one owner task.
#pragma once

#include <cstdint>
#include <string>

#include "core/runtime/clock.h"

namespace qx::ratedetector {

// Bucket width of every detector of this program.
inline constexpr int64_t kBucketWidth = 90;

struct Detector {
  double threshold = 0;      // average rate at or above which a bucket counts as over
  int64_t bucketWidth = kBucketWidth;  // seconds
  int64_t currentTime = 0;   // Unix second of the last Inc
  double currentValue = 0;   // sum of the counts of the current bucket
  double numSeconds = 0;     // distinct seconds of the current bucket with an Inc
  double previousAvgRate = 0;
  double decay = 0;          // previousAvgRate minus the average before it
  int64_t iterationsOverThreshold = 0;

  // Adds count at the time now; a change of bucket first closes the current one.
  void Inc(double count, rt::WallTime now);
  // At least 3 buckets in a row over the threshold and a decay above -0.5.
  bool High() const;
  // The gauge value the metrics carry: previousAvgRate, but threshold - 1.0
  // while the detector is not high and the average is at or above the
  // threshold, so a high rate shows only once it has lasted.
  double ReportedRate() const;
  // "%0.2f\t%0.2f\t%d\t%v": average, decay, buckets over, high.
  std::string String() const;
};

// A detector with only the threshold and the bucket width set.
Detector New(double threshold, int64_t bucketWidth = kBucketWidth);

}  // namespace qx::ratedetector
