/*
 * Quotes and escapes text the way Go's strconv does. IsPrint decides printability from sorted
 * range tables, and AppendEscapedRune writes one rune or its shortest escape. QuoteWith, QuoteRune
 * and CanBackquote build the double-quoted, single-quoted and backquoted forms used by %q. The
 * public Quote, EscapeUnprintable, EscapeShort and QuoteShort reuse the same escapes to display or
 * shorten text. Bytes that don't decode as UTF-8 are written as \xNN escapes rather than replaced.
 */
#include <algorithm>
#include <iterator>

#include "core/gofmt/gofmt.h"
#include "core/gofmt/printable.h"
#include "core/utf8/utf8.h"
#include "core/gofmt/strconv.h"

namespace qx::gofmt {
namespace internal {

namespace {

// Returns the index of the first element not less than x, or N when every element is smaller.
template <class T, size_t N>
size_t LowerBound(const T (&a)[N], T x) {
  return static_cast<size_t>(std::lower_bound(a, a + N, x) - a);
}

}  // namespace

void AppendByteEscape(std::string& out, uint8_t b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// One rune of a quoted text: itself when printable (and ASCII, with
// ascii_only), else its shortest Go escape.
void AppendEscapedRune(std::string& out, uint32_t r, char quote, bool ascii_only) {
  // The quote character and backslash are escaped even though they are printable.
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  // With ascii_only, printable non-ASCII runes fall through to the escapes below.
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    utf8::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  // Remaining control characters and DEL become \xNN, for example 0x01 as "\x01".
  if (r < ' ' || r == 0x7F) {
    AppendByteEscape(out, static_cast<uint8_t>(r));
    return;
  }
  // Runes that ValidRune rejects are escaped as the replacement character.
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  }
}

bool IsPrint(uint32_t r) {
  using namespace printable;
  // Latin-1 is decided directly. Only 0xAD is excluded from 0xA1 to 0xFF.
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1 && r <= 0xFF) return r != 0xAD;
    return false;
  }
  if (r < 0x10000) {
    const auto rr = static_cast<uint16_t>(r);
    size_t i = LowerBound(kPrint16, rr);
    // The table holds sorted [low, high] pairs. i & ~1 indexes the low end of the pair that
    // lower_bound lands in, and i | 1 its high end. A rune inside a pair is printable unless it is
    // listed in kNotPrint16.
    if (i >= std::size(kPrint16) || rr < kPrint16[i & ~size_t{1}] || kPrint16[i | 1] < rr) return false;
    size_t j = LowerBound(kNotPrint16, rr);
    return j >= std::size(kNotPrint16) || kNotPrint16[j] != rr;
  }
  size_t i = LowerBound(kPrint32, r);
  if (i >= std::size(kPrint32) || r < kPrint32[i & ~size_t{1}] || kPrint32[i | 1] < r) return false;
  // kNotPrint32 holds 16-bit offsets from 0x10000, so runes from 0x20000 up that fall in a range
  // are printable.
  if (r >= 0x20000) return true;
  const auto rr = static_cast<uint16_t>(r - 0x10000);
  size_t j = LowerBound(kNotPrint32, rr);
  return j >= std::size(kNotPrint32) || kNotPrint32[j] != rr;
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    // Width 1 with kRuneError marks an undecodable byte, which is escaped on its own. A literal
    // U+FFFD decodes wider and is handled as a rune.
    if (d.width == 1 && d.rune == utf8::kRuneError) {
      AppendByteEscape(out, static_cast<uint8_t>(s[0]));
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    s.remove_prefix(d.width);
  }
  out += quote;
  return out;
}

std::string QuoteRune(uint32_t r, bool ascii_only) {
  std::string out = "'";
  if (!utf8::ValidRune(r)) r = utf8::kRuneError;
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    s.remove_prefix(d.width);
    if (d.width > 1) {
      // Multi-byte runes are allowed except U+FEFF.
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == utf8::kRuneError) return false;
    // Tab is the only control character allowed between backquotes.
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

}  // namespace internal

std::string Quote(std::string_view s) { return internal::QuoteWith(s, '"', false); }

std::string EscapeUnprintable(std::string_view s) {
  // Most texts are printable ASCII and come back as they are.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (plain) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    if (d.width == 1 && d.rune == utf8::kRuneError) {
      internal::AppendByteEscape(out, static_cast<uint8_t>(s[0]));
    } else if (internal::IsPrint(d.rune)) {
      // Printable runes are copied as their original bytes.
      out.append(s.data(), d.width);
    } else {
      // Not printable, so neither the quote nor a backslash.
      internal::AppendEscapedRune(out, d.rune, '"', false);
    }
    s.remove_prefix(d.width);
  }
  return out;
}

std::string EscapeShort(std::string_view s, size_t max) {
  if (s.size() <= max) return EscapeUnprintable(s);
  size_t cut = max;
  // Back over the continuation bytes of a character the cut would split.
  for (size_t back = 0; back < 3 && cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  if ((static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80) cut = max;  // no character starts near: cut bytes
  return EscapeUnprintable(s.substr(0, cut)) + "...";
}

std::string QuoteShort(std::string_view s, size_t max) {
  if (s.size() <= max) return Quote(s);
  // The cut is at byte max and may split a character, whose leftover bytes are then quoted as \x
  // escapes.
  return Quote(s.substr(0, max)) + "...";
}

}  // namespace qx::gofmt
