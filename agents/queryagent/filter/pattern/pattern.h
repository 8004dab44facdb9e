// Keeps samples to the queries whose text matches the whitelist and drops
// those whose text matches the blacklist.
#pragma once

#include <memory>
#include <string>

#include "agents/queryagent/filter/sample_filter.h"
#include "core/runtime/error.h"

namespace re2 {
class RE2;
}

namespace qx::filter::pattern {

class PatternFilter final : public Filter {
 public:
  // Either pattern may be absent.
  PatternFilter(std::shared_ptr<const re2::RE2> whitelist, std::shared_ptr<const re2::RE2> blacklist)
      : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}
  // A blacklist match drops; otherwise a whitelist that does not match drops.
  Result Check(rt::WallTime now, const Event& e, Result result) override;

 private:
  std::shared_ptr<const re2::RE2> whitelist_;
  std::shared_ptr<const re2::RE2> blacklist_;
};

// Patterns in RE2 syntax, matching anywhere unless anchored; an empty one is
// absent, and with both absent the answer is a DummyFilter. The whitelist is
// compiled first; a pattern that does not compile gives "Invalid whitelist
// pattern: " or "Invalid blacklist pattern: " and the compiler's message.
rt::Result<FilterPtr> New(const std::string& whitelistPattern, const std::string& blacklistPattern);

}  // namespace qx::filter::pattern
