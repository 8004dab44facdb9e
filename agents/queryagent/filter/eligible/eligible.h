// The first filter of every chain: drops what can never be sampled
// (prepares, cursor operations, explain requests) and marks events without
// text as unimportant.
#pragma once

#include "agents/queryagent/filter/sample_filter.h"

namespace qx::filter::eligible {

// The first rule that applies decides: an action other than "query" and
// "execute" drops; a cursor operation drops; an empty text adds
// UNIMPORTANT; the tag qxopts=sampleexplain drops.
class EligibleFilter final : public Filter {
 public:
  Result Check(rt::WallTime now, const Event& e, Result result) override;
};

}  // namespace qx::filter::eligible
