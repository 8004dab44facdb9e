#include "agents/queryagent/filter/long_running/long_running.h"

#include <limits>

namespace qx::filter::long_running {

LongRunningFilter::LongRunningFilter(double threshold) {
  int64_t lo = std::numeric_limits<int64_t>::min();
  int64_t hi = std::numeric_limits<int64_t>::max();
  if (!(Seconds(hi) > threshold)) return;  // none (a NaN threshold too)
  // The first duration above lies in [lo, hi]; Seconds(hi) is above.
  while (lo < hi) {
    const int64_t mid = lo + static_cast<int64_t>((static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)) / 2);
    if (Seconds(mid) > threshold) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  any_ = true;
  firstAbove_ = hi;
}

}  // namespace qx::filter::long_running
