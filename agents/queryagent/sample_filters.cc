/*
 * Turns the start-up options into filter makers in chain order, checking each option once here so
 * a bad pattern or sketch size fails at start-up. The audit and audit_first makers build a new
 * filter on every call, while the pattern and debug_queries filters are built once and their
 * makers return that same instance.
 */
#include "agents/queryagent/sample_filters.h"

#include <map>
#include <memory>

#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/audit_first/audit_first.h"
#include "agents/queryagent/filter/debug_queries/debug_queries.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/fault.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"

namespace qx::queryagent {

std::vector<FilterMaker> SampleFilters;

rt::Result<std::vector<FilterMaker>> MakeSampleFilters(const SampleFilterOptions& opts) {
  std::vector<FilterMaker> makers;
  if (!opts.auditPattern.empty()) {
    auto first = filter::audit::New(opts.auditPattern);
    if (!first.ok()) return first.err();
    // Each call rebuilds the filter from the copied pattern; because the compile above succeeded,
    // a failure here is thrown as a fault instead of returned.
    makers.push_back([pattern = opts.auditPattern]() -> filter::FilterPtr {
      auto f = filter::audit::New(pattern);
      if (!f.ok()) throw rt::Fault(f.err().String());  // it compiled at start-up
      return *f;
    });
  }
  if (opts.enableAuditFirst) {
    const int64_t n = opts.maxSampleSlots;
    if (n < lastseen32::kMinSize || n > lastseen32::kMaxSize) {
      return rt::Error::New(
          gofmt::Sprintf("invalid max-sample-slots %d for the audit-first filter: must lie in %d to %d", n,
                         lastseen32::kMinSize, lastseen32::kMaxSize));
    }
    makers.push_back([n]() -> filter::FilterPtr { return filter::audit_first::New(n); });
  }
  // Neither of these keeps state: one instance serves every chain.
  auto pattern = filter::pattern::New(opts.whitelistPattern, opts.blacklistPattern);
  if (!pattern.ok()) return pattern.err();
  std::map<uint64_t, bool> ids;
  for (uint64_t id : opts.debugQueries) ids[id] = true;
  filter::FilterPtr debug = filter::debug_queries::New(ids);
  // A filter that comes back as a DummyFilter gets no maker, so it adds no link to the chain.
  for (const filter::FilterPtr& f : {*pattern, debug}) {
    if (dynamic_cast<const filter::DummyFilter*>(f.get()) == nullptr) makers.push_back([f] { return f; });
  }
  return makers;
}

}  // namespace qx::queryagent
