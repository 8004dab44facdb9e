/*
 * Formats one operand into buf under the current flags f_, width wid_ and precision prec_,
 * following Go's fmt rules for integers, code points, strings, hex dumps, quoted text, characters
 * and floats. Most methods build their text in a local string and pass it to Pad or PadNoZero,
 * which add wid_ runes of padding on the left, or on the right under '-'. For integers, '0'
 * padding becomes extra precision digits before the sign is added, so the final pad uses spaces.
 * Floats write sign, zeros and digits straight into buf, and FmtSbx writes its bytes directly
 * because its width comes from the byte count.
 */
#include <algorithm>

#include "core/gofmt/printer.h"
#include "core/utf8/utf8.h"
#include "core/gofmt/strconv.h"

namespace qx::gofmt::internal {

// n is negative when the text is already wider than the width, and then nothing is written.
void Printer::WritePadding(int n) {
  if (n <= 0) return;
  buf.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  // A width of 0 counts as no width.
  if (!f_.wid_present || wid_ == 0) {
    buf.append(s);
    return;
  }
  // Width counts runes, not bytes: "é" (two bytes) at width 3 gives 3 - 1 = 2 pad characters.
  int width = wid_ - static_cast<int>(utf8::RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf.append(s);
  } else {
    buf.append(s);
    WritePadding(width);
  }
}

// Forces space padding for this one call, then restores '0' so later operands of the same
// directive, such as list elements, still see it.
void Printer::PadNoZero(std::string_view s) {
  bool old_zero = f_.zero;
  f_.zero = false;
  Pad(s);
  f_.zero = old_zero;
}

void Printer::FmtUnicode(uint64_t u) {
  int prec = 4;
  // Precisions below 4 are ignored: %.2U of 0x41 still prints "U+0041".
  if (f_.prec_present && prec_ > 4) prec = prec_;
  const uint64_t cp = u;
  std::string hex;
  // The do-while gives "0" for 0, which is then filled to "0000".
  do {
    hex += kUpperHex[u & 0xF];
    u >>= 4;
  } while (u != 0);
  while (static_cast<int>(hex.size()) < prec) hex += '0';
  std::reverse(hex.begin(), hex.end());
  std::string out = "U+" + hex;
  // %#U adds the character itself when it is printable.
  if (f_.sharp && cp <= utf8::kMaxRune && IsPrint(static_cast<uint32_t>(cp))) {
    out += " '";
    utf8::AppendRune(out, static_cast<uint32_t>(cp));
    out += '\'';
  }
  PadNoZero(out);
}

void Printer::FmtInteger(uint64_t u, int base, bool is_signed, uint32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating the unsigned magnitude also handles the most negative int64, whose magnitude 2^63
  // still fits in uint64.
  if (negative) u = ~u + 1;
  int prec = 0;
  if (f_.prec_present) {
    prec = prec_;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(wid_);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    // With '0' and a width but no precision, the width becomes a digit count: %05d of -42 gives
    // prec 4, then "24" becomes "2400", then "2400-", reversed to "-0042".
    prec = wid_;
    if (negative || f_.plus || f_.space) prec--;  // room for the sign
  }
  // Built right to left, then reversed.
  std::string r;
  const unsigned ubase = static_cast<unsigned>(base);
  do {
    r += digits[u % ubase];
    u /= ubase;
  } while (u != 0);
  while (static_cast<int>(r.size()) < prec) r += '0';
  if (f_.sharp) {
    switch (base) {
      case 2: r += "b0"; break;
      case 8:
        // r.back() is the most significant digit, so %#o adds a leading 0 only when the digits
        // don't already start with one.
        if (r.back() != '0') r += '0';
        break;
      case 16:
        // digits[16] is the 'x' or 'X' after the hex digits, so %#X prints "0X".
        r += digits[16];
        r += '0';
        break;
      default: break;
    }
  }
  // %O always gets the "0o" prefix, written reversed like the digits.
  if (verb == 'O') r += "o0";
  if (negative) {
    r += '-';
  } else if (f_.plus) {
    r += '+';
  } else if (f_.space) {
    r += ' ';
  }
  std::reverse(r.begin(), r.end());
  // Zero padding was done above as precision, or is void by an explicit one.
  PadNoZero(r);
}

// Keeps the first prec_ runes, stepping one decoded rune at a time: prec 2 on "héllo" stops at
// byte 3 and gives "hé".
std::string_view Printer::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = prec_;
  for (size_t i = 0; i < s.size(); i += utf8::DecodeRune(s.substr(i)).width) {
    if (--n < 0) return s.substr(0, i);
  }
  return s;
}

void Printer::FmtSbx(std::string_view s, const char* digits) {
  // Capped at 2^30 so the int width arithmetic below can't overflow.
  int length = static_cast<int>(std::min<size_t>(s.size(), 1 << 30));
  if (f_.prec_present && prec_ < length) length = prec_;
  // Width is the output size: "% #x" of "ab" gives length 2, width 4, doubled to 8, plus 1
  // separator = 9, as in "0x61 0x62".
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // Empty input, or precision 0, writes only the padding.
    if (f_.wid_present) WritePadding(wid_);
    return;
  }
  if (f_.wid_present && wid_ > width && !f_.minus) WritePadding(wid_ - width);
  if (f_.sharp) {
    // Without the space flag, '#' gives one prefix for the whole text.
    buf += '0';
    buf += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      buf += ' ';
      if (f_.sharp) {
        buf += '0';
        buf += digits[16];
      }
    }
    uint8_t c = static_cast<uint8_t>(s[static_cast<size_t>(i)]);
    buf += digits[c >> 4];
    buf += digits[c & 0xF];
  }
  if (f_.wid_present && wid_ > width && f_.minus) WritePadding(wid_ - width);
}

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  // %#q uses backquotes only when the truncated text can stand between them unchanged.
  if (f_.sharp && CanBackquote(s)) {
    std::string q;
    q.reserve(s.size() + 2);
    q += '`';
    q += s;
    q += '`';
    Pad(q);
    return;
  }
  // '+' asks for every non-ASCII rune to be escaped.
  Pad(QuoteWith(s, '"', f_.plus));
}

void Printer::FmtC(uint64_t c) {
  // Values past the largest rune print as the replacement character.
  uint32_t r = c > utf8::kMaxRune ? utf8::kRuneError : static_cast<uint32_t>(c);
  std::string out;
  utf8::AppendRune(out, r);
  Pad(out);
}

void Printer::FmtQc(uint64_t c) {
  uint32_t r = c > utf8::kMaxRune ? utf8::kRuneError : static_cast<uint32_t>(c);
  Pad(QuoteRune(r, f_.plus));
}

// '#' keeps the decimal point and, for %v %g %G %x, the trailing zeros up
// to the precision. num[0] is the sign.
void Printer::KeepPointAndZeros(std::string& num, uint32_t verb, int prec) const {
  // digits is the number of significant digits still to add. For e, E and f it stays 0, so only
  // the point is added.
  int digits = 0;
  if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
    digits = prec;
    // A precision of -1 (the shortest form) is treated as 6.
    if (digits == -1) digits = 6;
  }
  std::string tail;
  bool has_point = false, saw_nonzero = false;
  for (size_t i = 1; i < num.size(); ++i) {
    char c = num[i];
    if (c == '.') {
      has_point = true;
    } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
      tail = num.substr(i);
      num.resize(i);
      break;
    } else {
      if (c != '0') saw_nonzero = true;
      // Leading zeros are not significant: 1.5 under %#g counts 2 digits and gets "1.50000".
      if (saw_nonzero) digits--;
    }
  }
  if (!has_point) {
    // A lone "0" counts as one digit: %#g of 0 gives "0." plus 5 zeros.
    if (num.size() == 2 && num[1] == '0') digits--;
    num += '.';
  }
  while (digits > 0) {
    num += '0';
    digits--;
  }
  num += tail;
}

void Printer::FmtFloat(double v, int size, uint32_t verb, int prec) {
  // An explicit precision overrides the verb's default.
  if (f_.prec_present) prec = prec_;
  // num[0] is the sign, '+' when the number has none.
  std::string num = "+";
  AppendFloat(num, v, static_cast<char>(verb), prec, size);
  // AppendFloat writes its own sign for negatives, so the provisional '+' is dropped and num[0]
  // stays the sign.
  if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    // NaN loses its sign unless '+' or space was given, while infinities keep theirs.
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    PadNoZero(num);
    return;
  }
  // %b is excluded because it has no decimal point to keep.
  if (f_.sharp && verb != 'b') KeepPointAndZeros(num, verb, prec);
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && f_.wid_present && wid_ > static_cast<int>(num.size())) {
      // %08.2f of -1.5: num "-1.50" has size 5, so "-", 3 zeros and "1.50" give "-0001.50".
      buf += num[0];
      WritePadding(wid_ - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // A positive number without '+' drops its sign character.
  Pad(std::string_view(num).substr(1));
}

}  // namespace qx::gofmt::internal
