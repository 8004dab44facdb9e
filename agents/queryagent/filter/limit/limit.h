// Caps the important samples per wall-clock minute: at most `max` audit
// samples and separately at most `max` other important samples, and of the
// latter at most one per query family.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agents/queryagent/filter/sample_filter.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"

namespace qx::filter::limit {

class LimitFilter final : public Filter {
 public:
  LimitFilter(uint32_t max, lastseen32::Sketch sampled) : sampled_(std::move(sampled)), max_(max) {}

  // Considers only results with SAMPLE and IMPORTANT. A new minute renews
  // both budgets; an empty budget clears SAMPLE and adds RATELIMITED (with
  // a DEBUG line); a non-audit family already sampled this minute likewise
  // (without the line).
  Result Check(rt::WallTime now, const Event& e, Result result) override { return Apply(now, e, result); }

  // Check for any event type with the accessors of Event (a query event
  // too), called directly by a chain that knows the filter's type.
  template <class E>
  Result Apply(rt::WallTime now, const E& e, Result result) {
    if (!result.Has(SAMPLE | IMPORTANT)) return result;
    return limit(now, e.QueryID(), e.Action(), result);
  }

 private:
  // Check of a result with SAMPLE and IMPORTANT, for the family id.
  Result limit(rt::WallTime now, uint64_t id, const std::string& action, Result result);

  lastseen32::Sketch sampled_;
  uint32_t last_ = 0;
  uint32_t remaining_ = 0;
  uint32_t auditedRemaining_ = 0;
  uint32_t max_;
};

// The filter for samplesPerMinute (its sketch holds that many families), or
// a DummyFilter when it is 0 or less. A number above what the last-seen
// sketch serves (45805) is a programming fault.
FilterPtr New(int64_t samplesPerMinute);

}  // namespace qx::filter::limit
