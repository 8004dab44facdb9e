// String splitting as the agent's option and address texts need it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qx::strs {

// The pieces of s between the separators, as Go's strings.Split cuts them:
// n separators give n+1 pieces, empty ones included ("" gives one empty
// piece). An empty separator gives s as the one piece. The views point into s.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// Split, with each piece copied.
std::vector<std::string> SplitStrings(std::string_view s, std::string_view sep);

}  // namespace qx::strs
