// Samples the events that ran longer than a threshold, as important, and
// marks those without a usable duration as unimportant.
#pragma once

#include "agents/queryagent/filter/sample_filter.h"

namespace qx::filter::long_running {

class LongRunningFilter final : public Filter {
 public:
  // threshold: seconds (sample-min-family-time).
  explicit LongRunningFilter(double threshold) : threshold_(threshold) {}

  // A duration above the threshold adds SAMPLE and IMPORTANT; otherwise a
  // duration of exactly 0 or 1 µs (the decoder's "no usable duration") adds
  // UNIMPORTANT.
  Result Check(rt::WallTime now, const Event& e, Result result) override;

 private:
  double threshold_;
};

}  // namespace qx::filter::long_running
