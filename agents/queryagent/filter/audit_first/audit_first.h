// Samples the first event of every pair of query family and user, and again
// after an hour without events of the pair, as an audit sample.
#pragma once

#include <cstdint>
#include <memory>

#include "agents/queryagent/filter/sample_filter.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"

namespace qx::filter::audit_first {

// The pair is sampled again after this many seconds without an event.
inline constexpr uint32_t kQuietSeconds = 3600;

class AuditFirst final : public Filter {
 public:
  explicit AuditFirst(lastseen32::Sketch sketch) : sketch_(std::move(sketch)) {}
  // Every event refreshes its pair's time; when the previous time is at
  // least an hour before now, SAMPLE, IMPORTANT and AUDIT are added.
  Result Check(rt::WallTime now, const Event& e, Result result) override;

 private:
  lastseen32::Sketch sketch_;
};

// A sketch size the last-seen sketch does not serve (1 to 45805) is a
// programming fault: start-up refuses such a max-sample-slots first.
std::shared_ptr<AuditFirst> New(int64_t sketchSize);

// The key of a pair: the id of the 8 bytes of the query id, big-endian,
// followed by the user name.
uint64_t PairKey(uint64_t queryID, const std::string& user);

}  // namespace qx::filter::audit_first
