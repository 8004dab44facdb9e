// Audits the query families whose text matches a pattern: every event of
// such a family is important, and at most one of them per second is
// sampled.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "agents/proto/utils/u64lru/u64lru.h"
#include "agents/queryagent/filter/sample_filter.h"
#include "core/runtime/error.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"

namespace re2 {
class RE2;
}

namespace qx::filter::audit {

// Size of the last-seen sketch of audit samples.
inline constexpr int64_t kSampledSketchSize = 128;
// Most families remembered as audited. Beyond it the least recently seen
// one is forgotten and judged again by its text at its next event.
inline constexpr int64_t kMaxAudited = 16384;

class AuditFilter final : public Filter {
 public:
  // A family is audited when its id is remembered, or else when the pattern
  // matches the text (then its id is remembered). An audited event gets
  // AUDIT and IMPORTANT, and SAMPLE when the family had no audit sample in
  // this second yet, RATELIMITED otherwise (a SAMPLE set earlier stays).
  Result Check(rt::WallTime now, const Event& e, Result result) override;

  size_t AuditedCount() const { return audited_->Len(); }

 private:
  friend rt::Result<std::shared_ptr<AuditFilter>> New(const std::string& pattern, int64_t maxAudited);
  AuditFilter() = default;

  lastseen32::Sketch sampled_;
  std::unique_ptr<u64lru::Lru> audited_;
  std::shared_ptr<const re2::RE2> pattern_;
};

// The pattern (RE2 syntax, matching anywhere unless anchored); one that does
// not compile gives "Invalid audit pattern: " and the compiler's message.
rt::Result<std::shared_ptr<AuditFilter>> New(const std::string& pattern, int64_t maxAudited = kMaxAudited);

}  // namespace qx::filter::audit
