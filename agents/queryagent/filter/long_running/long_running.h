// Samples the events that ran longer than a threshold, as important, and
// marks those without a usable duration as unimportant.
#pragma once

#include <cstdint>

#include "agents/queryagent/filter/sample_filter.h"

namespace qx::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  // threshold: seconds (sample-min-family-time).
  explicit LongRunningFilter(double threshold);

  // A duration above the threshold adds SAMPLE and IMPORTANT; otherwise a
  // duration of exactly 0 or 1 µs (the decoder's "no usable duration") adds
  // UNIMPORTANT.
  Result Check(rt::WallTime now, const Event& e, Result result) override { return Apply(now, e, result); }

  // Check for any event type with the accessors of Event (a query event
  // too), called directly by a chain that knows the filter's type.
  template <class E>
  Result Apply(rt::WallTime, const E& e, Result result) const {
    const int64_t ns = e.Duration().count();
    if (any_ && ns >= firstAbove_) return result | SAMPLE | IMPORTANT;
    if (ns == 0 || ns == 1000) return result | UNIMPORTANT;
    return result;
  }

  // A duration of ns nanoseconds in seconds, as the threshold is compared
  // with it.
  static double Seconds(int64_t ns) {
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) * 1e-9;
  }

 private:
  // Seconds never decreases as ns grows, so the durations above the
  // threshold are those from the first one above it on: a comparison of
  // nanoseconds per event instead of the conversion.
  bool any_ = false;       // some duration lies above the threshold
  int64_t firstAbove_ = 0;  // the shortest one, when any_
};

}  // namespace qx::filter::long_running
