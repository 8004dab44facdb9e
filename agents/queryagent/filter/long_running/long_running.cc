#include "agents/queryagent/filter/long_running/long_running.h"

#include <chrono>

namespace qx::filter::long_running {

Result LongRunningFilter::Check(rt::WallTime, const Event& e, Result result) {
  const int64_t ns = e.Duration().count();
  const double d = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) * 1e-9;
  if (d > threshold_) return result | SAMPLE | IMPORTANT;
  if (ns == 0 || ns == 1000) return result | UNIMPORTANT;
  return result;
}

}  // namespace qx::filter::long_running
