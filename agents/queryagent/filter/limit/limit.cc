/*
 * Rate-limits important samples per wall-clock minute, keeping a separate audit budget, plus a
 * last-seen sketch so each non-audit family samples once a minute.
 */
#include "agents/queryagent/filter/limit/limit.h"

#include <chrono>

#include "core/runtime/fault.h"
#include "log/log.h"

namespace qx::filter::limit {

Result LimitFilter::limit(rt::WallTime now, uint64_t id, const std::string& action, Result result) {
  const bool audit = result.Has(AUDIT | IMPORTANT);
  uint32_t& budget = audit ? auditedRemaining_ : remaining_;
  const uint32_t minute =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() / 60);
  // A new minute refills both budgets before anything is spent, so a minute's first event is never
  // refused for budget.
  if (minute != last_) {
    last_ = minute;
    remaining_ = max_;
    auditedRemaining_ = max_;
  } else if (budget == 0) {
    log::Debugf("rate limiting sample for %016x/%s", id, action);
    return (result & ~SAMPLE) | RATELIMITED;
  }
  if (!audit) {
    // The family check comes before the decrement, so a refused repeat family leaves the budget
    // for other families.
    if (sampled_.Lookup(id) == last_) return (result & ~SAMPLE) | RATELIMITED;
    sampled_.Update(id, last_);
  }
  --budget;
  return result;
}

FilterPtr New(int64_t samplesPerMinute) {
  if (samplesPerMinute <= 0) return std::make_shared<DummyFilter>();
  auto sketch = lastseen32::NewSketch(samplesPerMinute);
  if (!sketch.ok()) throw rt::Fault(sketch.err().String());
  return std::make_shared<LimitFilter>(static_cast<uint32_t>(samplesPerMinute), *sketch);
}

}  // namespace qx::filter::limit
