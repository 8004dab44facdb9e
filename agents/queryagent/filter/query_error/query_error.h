// Samples every event that ended with an error or carried warnings, as
// important.
#pragma once

#include "agents/queryagent/filter/sample_filter.h"

namespace qx::filter::query_error {

class ErrorFilter final : public Filter {
 public:
  // A non-empty error or a non-zero warning count adds SAMPLE and IMPORTANT.
  Result Check(rt::WallTime now, const Event& e, Result result) override { return Apply(now, e, result); }

  // Check for any event type with the accessors of Event (a query event
  // too), called directly by a chain that knows the filter's type.
  template <class E>
  Result Apply(rt::WallTime, const E& e, Result result) const {
    if (!e.Error().empty() || e.Warnings() != 0) return result | SAMPLE | IMPORTANT;
    return result;
  }
};

}  // namespace qx::filter::query_error
