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

// Whether r is a code point UTF-8 may carry (not a surrogate, not above
// kMaxRune).
constexpr bool ValidRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= kMaxRune); }

// Inline: the formatter decodes a rune for every character it pads or cuts.
// The rune at the front of s. Overlong forms, surrogates, code points above
// U+10FFFF and truncated sequences give (kRuneError, 1); an empty s gives
// (kRuneError, 0).
inline Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  size_t size;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    size = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    size = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    size = 4;
    if (c == 0xF0) lo = 0x90;  // overlong below U+10000
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < size) return {kRuneError, 1};
  if (b(1) < lo || b(1) > hi) return {kRuneError, 1};
  for (size_t k = 2; k < size; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return {kRuneError, 1};
  }
  char32_t r = c & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < size; ++k) r = (r << 6) | (b(k) & 0x3F);
  return {r, size};
}

// The number of runes in s, each invalid byte counting as one.
inline size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).width;
  return n;
}

// Appends r encoded; a rune that is not valid is written as kRuneError.
inline void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace qx::utf8
