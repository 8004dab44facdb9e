// Names for the cases of a parameterised test, made from their descriptions.
#pragma once

#include <cctype>
#include <string>

namespace qx::testsupport {

// A test name from a case's words: "capture file missing" gives
// CaptureFileMissing (every character that is not a letter or digit
// separates words, each capitalised).
inline std::string CaseName(const std::string& text) {
  std::string out;
  bool upper = true;
  for (char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    upper = false;
  }
  return out;
}

}  // namespace qx::testsupport
