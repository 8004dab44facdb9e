// The optional sample filters that start-up makes from the options, in chain
// order: audit, audit_first, pattern, debug_queries. They are kept as makers
// so that every (re)start of the sampling loop builds its chain with fresh
// state (empty sketches, an empty audited set, new budgets).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agents/queryagent/filter/sample_filter.h"
#include "core/runtime/error.h"

namespace qx::queryagent {

// Builds one filter with fresh state.
using FilterMaker = std::function<filter::FilterPtr()>;

// What start-up reads for the optional filters.
struct SampleFilterOptions {
  std::string auditPattern{};         // query-audit-pattern; empty: no audit filter
  bool enableAuditFirst = false;      // enable-audit-first-filter
  int64_t maxSampleSlots = 7500;      // max-sample-slots: the audit-first sketch
  std::string whitelistPattern{};     // query-whitelist-pattern
  std::string blacklistPattern{};     // query-blacklist-pattern
  std::set<uint64_t> debugQueries{};  // the ids parsed from debug-queries
};

// The makers of the filters the options turn on, in chain order. A pattern
// that does not compile gives the filter's error ("Invalid audit pattern:
// ...", "Invalid whitelist pattern: ...", "Invalid blacklist pattern:
// ..."); so does an audit-first sketch size the sketch cannot serve.
rt::Result<std::vector<FilterMaker>> MakeSampleFilters(const SampleFilterOptions& opts);

// queryagent.SampleFilters: filled by start-up, read by the run loop when it
// starts the sampling loop.
extern std::vector<FilterMaker> SampleFilters;

}  // namespace qx::queryagent
