// The first filter of every chain: drops what can never be sampled
// (prepares, cursor operations, explain requests) and marks events without
// text as unimportant.
#pragma once

#include <string_view>

#include "agents/queryagent/filter/sample_filter.h"

namespace qx::filter::eligible {

// The first rule that applies decides: an action other than "query" and
// "execute" drops; a cursor operation drops; an empty text adds
// UNIMPORTANT; the tag qxopts=sampleexplain drops.
class EligibleFilter final : public Filter {
 public:
  Result Check(rt::WallTime now, const Event& e, Result result) override { return Apply(now, e, result); }

  // Check for any event type with the accessors of Event (a query event
  // too), called directly by a chain that knows the filter's type.
  template <class E>
  [[gnu::always_inline]] Result Apply(rt::WallTime, const E& e, Result result) const {
    const std::string_view action = e.Action();
    if (action != "query" && action != "execute") return result | DROP;
    if (e.IsCursorOp()) return result | DROP;
    if (e.TextIsEmpty()) return result | UNIMPORTANT;
    for (const auto& t : e.Tags()) {
      if (std::string_view(t.Name) == "qxopts" && std::string_view(t.Value) == "sampleexplain") return result | DROP;
    }
    return result;
  }
};

}  // namespace qx::filter::eligible
