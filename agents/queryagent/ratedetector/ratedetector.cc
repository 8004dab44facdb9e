/*
 * Inc folds each count into the current bucket and, when a call lands in a new bucket, first
 * closes the old one into previousAvgRate and decay and extends or resets the over-threshold run;
 * High and ReportedRate read only that closed-bucket state.
 */
#include "agents/queryagent/ratedetector/ratedetector.h"

#include <chrono>

#include "core/gofmt/gofmt.h"

namespace qx::ratedetector {

Detector New(double threshold, int64_t bucketWidth) {
  Detector d;
  d.threshold = threshold;
  d.bucketWidth = bucketWidth;
  return d;
}

void Detector::Inc(double count, rt::WallTime now) {
  const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (t / bucketWidth != currentTime / bucketWidth) {
    const double old = previousAvgRate;
    // The run is judged on the average being replaced, so a bucket over the threshold lengthens
    // the run only when the bucket after it closes.
    if (old >= threshold) {
      ++iterationsOverThreshold;
    } else {
      iterationsOverThreshold = 0;
    }
    previousAvgRate = numSeconds > 0 ? currentValue / numSeconds : 0;
    decay = previousAvgRate - old;
    numSeconds = 0;
    currentValue = 0;
  }
  currentValue += count;
  // Only a later second adds to the divisor, so repeated or backward times do not dilute the
  // average.
  if (currentTime < t) numSeconds += 1;
  currentTime = t;
}

bool Detector::High() const { return iterationsOverThreshold >= 3 && decay > -0.5; }

double Detector::ReportedRate() const {
  if (!High() && previousAvgRate >= threshold) return threshold - 1.0;
  return previousAvgRate;
}

std::string Detector::String() const {
  return gofmt::Sprintf("%0.2f\t%0.2f\t%d\t%v", previousAvgRate, decay, iterationsOverThreshold, High());
}

}  // namespace qx::ratedetector
