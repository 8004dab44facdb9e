// Byte classes and token scanners of the digest pass. Each scanner looks at
// the bytes from the current position up to the pass's look-ahead bound and
// returns how many of them the token covers; none of them allocates. The
// exact extent of each token decides where the pass resumes, so their odd
// corners are part of the digest format.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace qx::digest {

// Byte classes, one table lookup each. Bytes 0x80 to 0xFF belong to none of
// the letter, digit or word classes.
namespace cls {
inline constexpr unsigned char kWhitespace = 0x01;
inline constexpr unsigned char kDigit = 0x02;
inline constexpr unsigned char kLower = 0x04;
inline constexpr unsigned char kUpper = 0x08;
inline constexpr unsigned char kUnderscore = 0x10;
inline constexpr unsigned char kHexLetter = 0x20;
inline constexpr unsigned char kNumberStart = 0x40;  // a digit, "+", "-" or ".": may start a number
inline constexpr unsigned char kLetter = kLower | kUpper;
inline constexpr unsigned char kWord = kLetter | kDigit | kUnderscore;

struct Table {
  unsigned char c[256] = {};
  constexpr Table() {
    for (int b = 0; b <= 0x20; ++b) c[b] |= kWhitespace;
    for (int b = '0'; b <= '9'; ++b) c[b] |= kDigit | kNumberStart;
    for (int b = 'a'; b <= 'z'; ++b) c[b] |= kLower;
    for (int b = 'A'; b <= 'Z'; ++b) c[b] |= kUpper;
    for (int b = 'a'; b <= 'f'; ++b) c[b] |= kHexLetter;
    for (int b = 'A'; b <= 'F'; ++b) c[b] |= kHexLetter;
    c[static_cast<unsigned char>('_')] |= kUnderscore;
    c[static_cast<unsigned char>('+')] |= kNumberStart;
    c[static_cast<unsigned char>('-')] |= kNumberStart;
    c[static_cast<unsigned char>('.')] |= kNumberStart;
  }
};
inline constexpr Table kTable{};
inline unsigned char of(char c) { return kTable.c[static_cast<unsigned char>(c)]; }
}  // namespace cls

inline bool isWhitespace(char c) { return static_cast<unsigned char>(c) <= 0x20; }
inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
inline bool isLower(char c) { return (cls::of(c) & cls::kLower) != 0; }
inline bool isUpper(char c) { return (cls::of(c) & cls::kUpper) != 0; }
inline bool isLetter(char c) { return (cls::of(c) & cls::kLetter) != 0; }
inline bool isWordByte(char c) { return (cls::of(c) & cls::kWord) != 0; }
inline bool isHexLetter(char c) { return (cls::of(c) & cls::kHexLetter) != 0; }
inline bool isHexDigit(char c) { return (cls::of(c) & (cls::kDigit | cls::kHexLetter)) != 0; }
inline char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Number of leading whitespace bytes.
inline std::size_t skipWhitespace(std::string_view b) {
  std::size_t n = 0;
  while (n < b.size() && isWhitespace(b[n])) ++n;
  return n;
}

// Number of leading word bytes (letters, digits, "_").
inline std::size_t skipWord(std::string_view b) {
  std::size_t n = 0;
  while (n < b.size() && isWordByte(b[n])) ++n;
  return n;
}

// Number of leading hex digits.
inline std::size_t skipHexLiteral(std::string_view b) {
  std::size_t n = 0;
  while (n < b.size() && isHexDigit(b[n])) ++n;
  return n;
}

// Number of trailing bytes of the output so far that are hex digits or "?".
inline std::size_t skipHexLiteralSuffix(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size()) {
    char c = s[s.size() - 1 - n];
    if (!isHexDigit(c) && c != '?') break;
    ++n;
  }
  return n;
}

// True when b starts with one or more hex letters followed directly by a
// digit ("abc123", "a1"); false for "abc", "ag1", "fff_1", "1", "".
inline bool hexLookahead(std::string_view b) {
  std::size_t n = 0;
  while (n < b.size() && isHexLetter(b[n])) ++n;
  return n > 0 && n < b.size() && isDigit(b[n]);
}

// (36, true) when b starts with a UUID written as 8-4-4-4-12 hex digits
// (what follows is not looked at); otherwise (leading hex-digit run, false).
inline std::pair<std::size_t, bool> skipHexOrUuidLiteral(std::string_view b) {
  std::size_t h = skipHexLiteral(b);
  if (h != 8 || b.size() < 36) return {h, false};
  if (b[8] != '-' || b[13] != '-' || b[18] != '-' || b[23] != '-') return {h, false};
  if (skipHexLiteral(b.substr(9)) != 4 || skipHexLiteral(b.substr(14)) != 4 ||
      skipHexLiteral(b.substr(19)) != 4 || skipHexLiteral(b.substr(24)) != 12) {
    return {h, false};
  }
  return {36, true};
}

// Bytes that end a VALUES list at its outer level: word bytes, the double
// quote, the backtick and # % * + - / < = >.
inline bool isValueTerminator(char c) {
  if (isWordByte(c)) return true;
  switch (c) {
    case '"':
    case '`':
    case '#':
    case '%':
    case '*':
    case '+':
    case '-':
    case '/':
    case '<':
    case '=':
    case '>':
      return true;
    default:
      return false;
  }
}

// Length of the string literal at the start of b (b[0] is the opening
// quote), closing quote included. A quote preceded by an odd run of
// backslashes is escaped; a quote followed (after optional whitespace) by the
// same quote, or by secondQuote when given (the literal then continues with
// that quote), continues the literal. An unterminated literal covers all of b.
inline std::size_t skipStringliteral(std::string_view b, char quote, int secondQuote = -1) {
  std::size_t pos = 1;
  char cur = quote;
  int other = secondQuote;
  while (b.size() > 0 && pos < b.size() - 1) {
    const void* hit = std::memchr(b.data() + pos, cur, b.size() - pos);
    if (hit == nullptr) return b.size();
    std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - b.data());
    std::size_t backslashes = 0;
    while (backslashes < q && b[q - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) {
      pos = q + 1;
      continue;
    }
    std::size_t w = q + 1 + skipWhitespace(b.substr(q + 1));
    if (w < b.size() && b[w] == cur) {
      pos = w + 1;
      continue;
    }
    if (other >= 0 && w < b.size() && b[w] == static_cast<char>(other)) {
      int next = static_cast<unsigned char>(cur);
      cur = static_cast<char>(other);
      other = next;
      pos = w + 1;
      continue;
    }
    return q + 1;
  }
  return b.size();
}

// Length of the number at the start of b, or 0 when b does not start with
// one. out is the digest written so far: a "." that directly continues a
// name there ("t.5col") does not start a number.
inline std::size_t skipNumberLiteral(std::string_view b, std::string_view out) {
  std::size_t p = 0;
  if (p < b.size() && (b[p] == '-' || b[p] == '+')) ++p;
  if (b.size() - p >= 2 && b[p] == '0' && (b[p + 1] == 'x' || b[p + 1] == 'b')) {
    p += 2;
    while (p < b.size() && isHexDigit(b[p])) ++p;
    if (p < b.size() && isWordByte(b[p])) return 0;
    return p;
  }
  bool digits = false;
  while (p < b.size() && isDigit(b[p])) {
    ++p;
    digits = true;
  }
  if (p < b.size() && b[p] == '.') {
    if (p == 0 && !out.empty()) {
      char last = out.back();
      if (last == '?' || isWordByte(last)) return 0;
    }
    ++p;
    while (p < b.size() && isDigit(b[p])) {
      ++p;
      digits = true;
    }
  }
  if (!digits) return 0;
  if (p < b.size() && (b[p] == 'e' || b[p] == 'E')) {
    ++p;
    if (p < b.size() && (b[p] == '+' || b[p] == '-')) ++p;
    while (p < b.size() && isDigit(b[p])) ++p;
    if (p < b.size() && isWordByte(b[p])) return 0;
    return p;
  }
  if (p < b.size() && isWordByte(b[p])) return 0;
  return p;
}

// Normalises a tag name or value: letters lower-cased, digits and "_" kept,
// every other byte becomes one "_" unless nothing was written yet or the last
// byte written is "_". The result may be empty.
inline std::string digestValue(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (char c : b) {
    if (isLower(c) || isDigit(c) || c == '_') {
      out.push_back(c);
    } else if (isUpper(c)) {
      out.push_back(toLower(c));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace qx::digest
