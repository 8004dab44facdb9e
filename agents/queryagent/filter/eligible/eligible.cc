/*
 * Decides which events may ever be sampled, applying the same ordered rules as the header's Apply
 * template, where each rule that matches returns at once.
 */
#include "agents/queryagent/filter/eligible/eligible.h"

namespace qx::filter::eligible {

Result EligibleFilter::Check(rt::WallTime, const Event& e, Result result) {
  const std::string& action = e.Action();
  if (action != "query" && action != "execute") return result | DROP;
  if (e.IsCursorOp()) return result | DROP;
  if (e.TextIsEmpty()) return result | UNIMPORTANT;
  for (const auto& t : e.Tags()) {
    if (t.Name == "qxopts" && t.Value == "sampleexplain") return result | DROP;
  }
  return result;
}

}  // namespace qx::filter::eligible
