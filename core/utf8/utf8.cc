/*
 * Decodes one rune from the front of a byte string by the strict rules of well-formed UTF-8,
 * counts runes, and encodes a code point back into bytes. DecodeRune does the core work: RuneCount
 * steps through a string by the widths it returns, and AppendRune reverses it for every valid
 * rune.
 */
#include "core/utf8/utf8.h"

namespace qx::utf8 {

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  size_t size;
  uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  // The error branch catches 0xC0 and 0xC1 because any two-byte form they begin would be overlong.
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
  // Only the second byte gets a narrowed range; later bytes just need to be continuation bytes.
  if (b(1) < lo || b(1) > hi) return {kRuneError, 1};
  for (size_t k = 2; k < size; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return {kRuneError, 1};
  }
  // For example, \xc3\xa9 keeps 0x03 from the lead byte, and then (0x03 << 6) | 0x29 gives 0xE9.
  char32_t r = c & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < size; ++k) r = (r << 6) | (b(k) & 0x3F);
  return {r, size};
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // A nonempty suffix always decodes with a width of at least one, so the loop always advances.
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).width;
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above 0x10FFFF become U+FFFD, which encodes as three bytes.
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
