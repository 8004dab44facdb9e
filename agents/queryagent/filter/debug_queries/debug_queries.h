// Samples every event of the query families named by the option
// debug-queries, as important.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_set>

#include "agents/queryagent/filter/sample_filter.h"

namespace qx::filter::debug_queries {

class DebugQueriesFilter final : public Filter {
 public:
  explicit DebugQueriesFilter(std::unordered_set<uint64_t> ids) : ids_(std::move(ids)) {}
  // A query id in the set adds IMPORTANT and SAMPLE.
  Result Check(rt::WallTime now, const Event& e, Result result) override;

 private:
  std::unordered_set<uint64_t> ids_;
};

// A filter of the entries with a non-zero id and a true value; a DummyFilter
// when there are none.
FilterPtr New(const std::map<uint64_t, bool>& debugQueries);

}  // namespace qx::filter::debug_queries
