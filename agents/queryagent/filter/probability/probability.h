// Samples each query family from time to time: the longer since the family
// was last considered, the likelier a sample, certainly once the sample
// interval has passed; at most five samples a second leave this filter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agents/queryagent/filter/sample_filter.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"

namespace qx::filter::probability {

// Samples per second that this filter lets through, over all families.
inline constexpr uint32_t kSamplesPerSecond = 5;

// Uniformly distributed numbers in [0, 1).
using RandFunc = std::function<double()>;

// A source of RandFunc numbers seeded from the operating system.
RandFunc DefaultRand();

class ProbabilityFilter final : public Filter {
 public:
  ProbabilityFilter(double sampleInterval, lastseen32::Sketch sketch, RandFunc rand)
      : sampleInterval_(sampleInterval), sketch_(std::move(sketch)), rand_(std::move(rand)) {}

  // last = the family's last time in the sketch. Nothing happens when last
  // is this second, nor for an UNIMPORTANT (and not IMPORTANT) result seen
  // within the interval. Otherwise, with chance elapsed/interval, SAMPLE is
  // added while this second's budget lasts; the family's time becomes now.
  Result Check(rt::WallTime now, const Event& e, Result result) override;

 private:
  double sampleInterval_;
  lastseen32::Sketch sketch_;
  RandFunc rand_;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
};

// The filter, or a DummyFilter when sampleInterval is below 1 s or
// sketchSize is 0 or less. A sketch size above what the last-seen sketch
// serves (45805) is a programming fault: start-up refuses it first. No rand
// means DefaultRand().
FilterPtr New(double sampleInterval, int64_t sketchSize, RandFunc rand = nullptr);

}  // namespace qx::filter::probability
