// UTF-8 decoding and encoding with Go's rules (unicode/utf8): the one place
// the agent reads runes out of bytes. An invalid or truncated sequence
// decodes as (RuneError, 1), so every byte of a broken text is one rune and
// callers that replace bad bytes replace them one by one, as Go does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx::utf8 {

// U+FFFD, what an invalid sequence decodes to.
inline constexpr char32_t kRuneError = 0xFFFD;
// The largest code point.
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;
  size_t width;  // bytes taken; 0 only for an empty input
};

// The rune at the front of s. Overlong forms, surrogates, code points above
// U+10FFFF and truncated sequences give (kRuneError, 1); an empty s gives
// (kRuneError, 0).
Decoded DecodeRune(std::string_view s);

// The number of runes in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);

// Whether r is a code point UTF-8 may carry (not a surrogate, not above
// kMaxRune).
constexpr bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= kMaxRune); }

// Appends r encoded; a rune that is not valid is written as kRuneError.
void AppendRune(std::string& out, char32_t r);

}  // namespace qx::utf8
