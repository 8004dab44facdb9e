/*
 * Splits, trims and lower-cases byte strings without any locale. Split cuts at each occurrence of
 * a separator and returns views into its input, which SplitStrings copies. TrimSpace and ToLower
 * look only at ASCII bytes.
 */
#include "core/strs/strs.h"

namespace qx::strs {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // Without this, find would match an empty separator at start every time, and the loop would
  // never advance.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    // The search resumes after the separator, so matches never overlap; "a,,b," yields "a", "",
    // "b" and a last "" from after the final comma.
    start = p + sep.size();
  }
}

std::vector<std::string> SplitStrings(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  for (std::string_view piece : Split(s, sep)) out.emplace_back(piece);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  // Empty input, or input that is all white space, gives an empty view.
  if (b == std::string_view::npos) return {};
  // The length runs from the first to the last non-space byte inclusive: "  ab\t" gives b=2 and
  // last=3, so the length is 2.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qx::strs
