// Samples each query family from time to time: the longer since the family
// was last considered, the likelier a sample, certainly once the sample
// interval has passed; at most five samples a second leave this filter.
#pragma once

#include <array>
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
  // The filter is the only writer of the sketch's cells: no copy of sketch
  // may be written elsewhere.
  ProbabilityFilter(double sampleInterval, lastseen32::Sketch sketch, RandFunc rand)
      : sampleInterval_(sampleInterval), sketch_(std::move(sketch)), rand_(std::move(rand)) {}

  // last = the family's last time in the sketch. Nothing happens when last
  // is this second, nor for an UNIMPORTANT (and not IMPORTANT) result seen
  // within the interval. Otherwise, with chance elapsed/interval, SAMPLE is
  // added while this second's budget lasts; the family's time becomes now.
  Result Check(rt::WallTime now, const Event& e, Result result) override { return Apply(now, e, result); }

  // Check for any event type with the accessors of Event (a query event
  // too), called directly by a chain that knows the filter's type.
  template <class E>
  Result Apply(rt::WallTime now, const E& e, Result result) {
    const uint32_t nowS = UnixSeconds(now);
    const uint64_t id = e.QueryID();
    if (nowS != recentSecond_) {
      recentSecond_ = nowS;
      ++recentGeneration_;
    }
    Recent& slot = recent_[RecentSlot(id)];
    if (slot.generation == recentGeneration_ && slot.id == id) {
      if (slot.thisSecond) return result;                                   // last is this second
      if (result.Has(UNIMPORTANT) && !result.Has(IMPORTANT)) return result;  // within the interval
    }
    return consider(nowS, id, result, slot);
  }

  // Slots of the record of the families whose time in the sketch is this
  // second.
  static constexpr size_t kRecentSlots = 512;
  // The slot of family id in that record.
  static size_t RecentSlot(uint64_t id) { return static_cast<size_t>((id * 0x9E3779B97F4A7C15ULL) >> 55); }

 private:
  // What the sketch answered for a family in the second of generation
  // (now): either now (thisSecond), or a time `last` before now within the
  // sample interval. Every write of the sketch in that second writes now,
  // and a family's answer is the least of its cells, so until the second
  // changes the answer stays now in the first case and lies in [last, now]
  // in the second: an UNIMPORTANT (and not IMPORTANT) result is still seen
  // within the interval. Either way the filter would change nothing, so the
  // record answers for the sketch. Most events of a busy family come within
  // a second of one another.
  struct Recent {
    uint64_t id = 0;
    uint64_t generation = 0;  // 0: empty
    bool thisSecond = false;
  };
  static_assert((kRecentSlots & (kRecentSlots - 1)) == 0 && kRecentSlots == size_t{1} << (64 - 55));

  // Check of an event of family id that the record does not know; slot is
  // the family's slot in it.
  Result consider(uint32_t nowS, uint64_t id, Result result, Recent& slot);

  double sampleInterval_;
  lastseen32::Sketch sketch_;
  RandFunc rand_;
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
  // The second of the record, and its generation: a new one for every
  // change of the second (backwards too), which empties the record.
  uint32_t recentSecond_ = 0;
  uint64_t recentGeneration_ = 1;
  std::array<Recent, kRecentSlots> recent_{};
};

// The filter, or a DummyFilter when sampleInterval is below 1 s or
// sketchSize is 0 or less. A sketch size above what the last-seen sketch
// serves (45805) is a programming fault: start-up refuses it first. No rand
// means DefaultRand().
FilterPtr New(double sampleInterval, int64_t sketchSize, RandFunc rand = nullptr);

}  // namespace qx::filter::probability
