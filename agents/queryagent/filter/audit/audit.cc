/*
 * Implements the audit filter. A family is audited when the LRU remembers its id or its text
 * matches the RE2 pattern, and the last-seen sketch allows one audit sample per family per second.
 */
#include "agents/queryagent/filter/audit/audit.h"

#include <re2/re2.h>

#include "core/runtime/fault.h"

namespace qx::filter::audit {

Result AuditFilter::Check(rt::WallTime now, const Event& e, Result result) {
  const uint64_t id = e.QueryID();
  // Refresh both tests membership and keeps a remembered family recent, so the regex runs only for
  // ids it does not know.
  if (!audited_->Refresh(id)) {
    if (!RE2::PartialMatch(e.Text(), *pattern_)) return result;
    audited_->Push(id);
  }
  result |= AUDIT | IMPORTANT;
  const uint32_t nowS = UnixSeconds(now);
  // A sample at second 100 makes a later event at 100 RATELIMITED and one at 101 SAMPLE.
  if (sampled_.Lookup(id) < nowS) {
    sampled_.Update(id, nowS);
    return result | SAMPLE;
  }
  return result | RATELIMITED;
}

rt::Result<std::shared_ptr<AuditFilter>> New(const std::string& pattern, int64_t maxAudited) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, opts);
  if (!re->ok()) return rt::Error::New("Invalid audit pattern: " + re->error());
  auto sketch = lastseen32::NewSketch(kSampledSketchSize);
  rt::Check(sketch.ok(), "audit: sketch size refused");
  auto f = std::shared_ptr<AuditFilter>(new AuditFilter());
  f->sampled_ = *sketch;
  f->audited_ = u64lru::New(maxAudited);
  f->pattern_ = std::move(re);
  return f;
}

}  // namespace qx::filter::audit
