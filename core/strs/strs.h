// String splitting and trimming as the agent's option and address texts need them.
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

// s without the leading and trailing ASCII white space (space, \t, \n,
// \v, \f, \r); a view into s.
std::string_view TrimSpace(std::string_view s);

// s with the ASCII letters A-Z in lower case; other bytes as they are.
std::string ToLower(std::string_view s);

}  // namespace qx::strs
