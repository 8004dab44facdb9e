// Samples every event that ended with an error or carried warnings, as
// important.
#pragma once

#include "agents/queryagent/filter/sample_filter.h"

namespace qx::filter::query_error {

class ErrorFilter final : public Filter {
 public:
  // A non-empty error or a non-zero warning count adds SAMPLE and IMPORTANT.
  Result Check(rt::WallTime now, const Event& e, Result result) override;
};

}  // namespace qx::filter::query_error
