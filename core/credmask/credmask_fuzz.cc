// Arbitrary texts through the credential masking: no crash, no undefined
// behaviour; a text without the word "password" (in any case) comes back
// unchanged, and masking a masked text changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/credmask/credmask.h"

namespace {

bool mentionsPassword(std::string_view s) {
  static constexpr std::string_view kWord = "password";
  for (size_t i = 0; i + kWord.size() <= s.size(); ++i) {
    size_t j = 0;
    while (j < kWord.size() && (s[i + j] | 0x20) == kWord[j]) ++j;
    if (j == kWord.size()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = qx::credmask::MaskCredentials(in);
  if (!mentionsPassword(in) && out != in) std::abort();
  if (qx::credmask::MaskCredentials(out) != out) std::abort();
  return 0;
}
