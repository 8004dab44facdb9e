/*
 * Marks every event of the configured query ids as an important sample; New reduces the option map
 * to an id set, and Check looks each event's id up in it.
 */
#include "agents/queryagent/filter/debug_queries/debug_queries.h"

#include <memory>

namespace qx::filter::debug_queries {

Result DebugQueriesFilter::Check(rt::WallTime, const Event& e, Result result) {
  if (ids_.count(e.QueryID()) != 0) return result | IMPORTANT | SAMPLE;
  return result;
}

FilterPtr New(const std::map<uint64_t, bool>& debugQueries) {
  std::unordered_set<uint64_t> ids;
  for (const auto& [id, on] : debugQueries) {
    // A zero id or a false value is skipped, so {{0, true}, {5, false}} leaves the set empty and
    // yields the dummy.
    if (id != 0 && on) ids.insert(id);
  }
  if (ids.empty()) return std::make_shared<DummyFilter>();
  return std::make_shared<DebugQueriesFilter>(std::move(ids));
}

}  // namespace qx::filter::debug_queries
