/*
 * Supplies the default random source and the sketch path of ProbabilityFilter: look up the
 * family's last time, draw a sample with chance growing with elapsed time, cap samples per second,
 * record the family.
 */
#include "agents/queryagent/filter/probability/probability.h"

#include <memory>
#include <random>

#include "core/runtime/fault.h"

namespace qx::filter::probability {

RandFunc DefaultRand() {
  std::random_device rd;
  // Two 32-bit draws from random_device form the 64-bit seed.
  auto gen = std::make_shared<std::mt19937_64>((uint64_t{rd()} << 32) ^ rd());
  // The top 53 bits as a fraction: exactly uniform in [0, 1), never 1.
  return [gen] { return static_cast<double>((*gen)() >> 11) * 0x1.0p-53; };
}

Result ProbabilityFilter::consider(uint32_t nowS, uint64_t id, Result result, Recent& slot) {
  const uint32_t last = sketch_.Lookup(id);
  if (last == nowS) {
    slot = Recent{id, recentGeneration_, true};
    return result;
  }
  // The unsigned difference wraps when last is after now, as when the clock goes back: last 1010
  // and now 1000 give about 4.29e9 s, so the ratio exceeds 1 and a sample is certain, budget
  // permitting.
  const double elapsed = static_cast<double>(static_cast<uint32_t>(nowS - last));
  // Only a strictly earlier time within the interval is recorded as not this second, matching the
  // record's rule that the answer stays in [last, now].
  if (last < nowS && elapsed < sampleInterval_) slot = Recent{id, recentGeneration_, false};
  if (result.Has(UNIMPORTANT) && !result.Has(IMPORTANT) && elapsed < sampleInterval_) return result;
  const double ratio = elapsed / sampleInterval_;
  if (ratio >= 1.0 || ratio >= 1.0 - rand_()) {
    if (rateLimitTime_ != nowS) {
      rateLimitTime_ = nowS;
      rateLimitRemaining_ = kSamplesPerSecond;
    }
    if (rateLimitRemaining_ > 0) {
      --rateLimitRemaining_;
      result |= SAMPLE;
    }
  }
  sketch_.Update(id, nowS);
  slot = Recent{id, recentGeneration_, true};
  return result;
}

FilterPtr New(double sampleInterval, int64_t sketchSize, RandFunc rand) {
  if (!(sampleInterval >= 1.0) || sketchSize <= 0) return std::make_shared<DummyFilter>();
  auto sketch = lastseen32::NewSketch(sketchSize);
  if (!sketch.ok()) throw rt::Fault(sketch.err().String());
  if (!rand) rand = DefaultRand();
  return std::make_shared<ProbabilityFilter>(sampleInterval, *sketch, std::move(rand));
}

}  // namespace qx::filter::probability
