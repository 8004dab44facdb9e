/*
 * Formats a double as text for the verbs b, e, E, f, g, G, x and X. AppendFloat handles NaN and
 * infinities first. It sends b, x and X to formatters that work on the raw bits from Decompose.
 * For the decimal verbs, it gets a Digits value from std::to_chars in shortest, significant-digit
 * or fixed form, reads it back with FromScientific or FromFixed, and lays it out with FmtE, FmtF
 * or FmtG. A 32-bit request rounds the value to float first, so both the digits and the bits are
 * those of the float.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/gofmt/gofmt.h"
#include "core/gofmt/strconv.h"

namespace qx::gofmt {
namespace internal {

namespace {

// Decimal digits of a float: value = 0.d[0]d[1]... * 10^dp, no trailing
// zeros; zero has no digits.
struct Digits {
  std::string d;
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

void TrimZeros(Digits& digs) {
  while (!digs.d.empty() && digs.d.back() == '0') digs.d.pop_back();
  // Zero has no digits, so dp is reset to 0 as well, which keeps a single form for zero.
  if (digs.d.empty()) digs.dp = 0;
}

// Parses "d.ddde±x" as written by to_chars in scientific form.
Digits FromScientific(std::string_view s) {
  Digits out;
  size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') out.d += c;
  int exp = 0;
  // An explicit '+' is skipped because from_chars does not accept one. dp is the exponent plus 1
  // because Digits puts the point before the first digit, so "1.25e+02" gives d "125" and dp 3.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  out.dp = exp + 1;
  if (out.d.find_first_not_of('0') == std::string::npos) out.d.clear();
  TrimZeros(out);
  return out;
}

// Parses "ddd.ddd" as written by to_chars in fixed form.
Digits FromFixed(std::string_view s) {
  Digits out;
  size_t dot = s.find('.');
  // The point starts after the integer part, and stripping leading zeros lowers dp by their count.
  // For example, "0.050" becomes "0050" with dp 1, then "50" with dp -1, then "5" with dp -1,
  // which is 0.05.
  out.dp = static_cast<int>(dot == std::string_view::npos ? s.size() : dot);
  for (char c : s)
    if (c != '.') out.d += c;
  size_t lead = out.d.find_first_not_of('0');
  if (lead == std::string::npos) {
    out.d.clear();
  } else {
    out.d.erase(0, lead);
    out.dp -= static_cast<int>(lead);
  }
  TrimZeros(out);
  return out;
}

// Shortest digits that read back as the same float of `bits` bits.
Digits ShortestDigits(double a, int bits) {
  char buf[64];
  // With no precision, to_chars writes the shortest text that reads back to the same value.
  // Casting to float first makes it the shortest for the float rather than for the double.
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(a), std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  return FromScientific(std::string_view(buf, r.ptr - buf));
}

// `n` significant digits, correctly rounded (half to even on exact ties).
Digits SignificantDigits(double a, int n) {
  // The extra 32 characters leave room for the sign, the point and the exponent beyond the n
  // digits.
  std::string buf(static_cast<size_t>(n) + 32, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::scientific, n - 1);
  return FromScientific(std::string_view(buf.data(), r.ptr - buf.data()));
}

// Digits up to `prec` places after the decimal point, correctly rounded.
Digits FixedDigits(double a, int prec) {
  // The extra 330 characters cover the up to 309 integer digits of the largest double, plus the
  // sign and the point.
  std::string buf(static_cast<size_t>(prec) + 330, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
  return FromFixed(std::string_view(buf.data(), r.ptr - buf.data()));
}

void FmtE(std::string& out, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) out += '-';
  out += d.nd() != 0 ? d.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    // Copies at most prec digits after the first one, then pads with zeros up to prec. For
    // example, d "125" with prec 4 gives "1.2500".
    int m = std::min(d.nd(), prec + 1);
    if (i < m) {
      out.append(d.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  // The exponent is dp - 1, and at least two digits are written, so dp 3 gives "e+02".
  int exp = d.nd() == 0 ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

void FmtF(std::string& out, bool neg, const Digits& d, int prec) {
  if (neg) out += '-';
  // The integer part is padded with zeros when dp exceeds the digit count, so d "5" with dp 3
  // gives "500". A dp of 0 or less gives "0".
  if (d.dp > 0) {
    int m = std::min(d.nd(), d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; ++m) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      // Fraction place i shows d[dp + i], and positions outside the digits show 0. For example, d
      // "5" with dp -1 and prec 2 gives "0.05".
      int j = d.dp + i;
      out += (j >= 0 && j < d.nd()) ? d.d[static_cast<size_t>(j)] : '0';
    }
  }
}

struct FloatBits {
  bool neg;
  uint64_t mant;
  int exp;  // unbiased, for mant as an integer with `mantbits` fraction bits
  int mantbits;
};

FloatBits Decompose(double v, int bits) {
  FloatBits fb{};
  uint64_t raw;
  int expbits, bias;
  if (bits == 32) {
    float f = static_cast<float>(v);
    uint32_t r32;
    std::memcpy(&r32, &f, sizeof r32);
    raw = r32;
    fb.mantbits = 23;
    expbits = 8;
    bias = -127;
  } else {
    std::memcpy(&raw, &v, sizeof raw);
    fb.mantbits = 52;
    expbits = 11;
    bias = -1023;
  }
  // The sign is the top bit, and the biased exponent field sits just above the mantissa bits.
  fb.neg = (raw >> (expbits + fb.mantbits)) != 0;
  int exp = static_cast<int>(raw >> fb.mantbits) & ((1 << expbits) - 1);
  fb.mant = raw & ((uint64_t{1} << fb.mantbits) - 1);
  // An exponent field of 0 means a subnormal or zero. Such values get no implicit leading 1, and
  // their exponent is taken as 1 so they scale like the smallest normal.
  if (exp == 0) {
    exp++;
  } else {
    fb.mant |= uint64_t{1} << fb.mantbits;
  }
  // For example, 2.0 has an exponent field of 1024, which gives exp 1 with mant 1<<52.
  fb.exp = exp + bias;
  return fb;
}

// %b: decimal mantissa and binary exponent, "4503599627370496p-52".
void FmtB(std::string& out, const FloatBits& fb) {
  if (fb.neg) out += '-';
  out += std::to_string(fb.mant);
  out += 'p';
  // Subtracting mantbits reads mant as an integer, so 1.0 prints as 4503599627370496p-52.
  int exp = fb.exp - fb.mantbits;
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
}

// %x: hexadecimal mantissa and binary exponent, "0x1.8p+01".
void FmtX(std::string& out, int prec, char fmt, FloatBits fb) {
  uint64_t mant = fb.mant;
  int exp = fb.exp;
  if (mant == 0) exp = 0;
  // Puts the leading 1 at bit 60, with four bits per hex digit below it. A subnormal keeps
  // shifting and lowers exp as it goes.
  mant <<= 60 - fb.mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  // extra holds the dropped bits, scaled to 60 bits. The value rounds up when extra is above half
  // (1<<59), and at exactly half only when the last kept bit is odd. A carry into bit 61 is
  // shifted back, and exp is incremented.
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  if (fb.neg) out += '-';
  out += '0';
  out += fmt;
  // The leading digit is bit 60, which is 1, or 0 for zero.
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
  // A negative prec prints hex digits until the rest of the mantissa is zero. Otherwise exactly
  // prec digits are printed.
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits, so 3.0 prints as "0x1.8p+01".
  if (exp < 100) {
    out += static_cast<char>('0' + exp / 10);
    out += static_cast<char>('0' + exp % 10);
  } else if (exp < 1000) {
    out += static_cast<char>('0' + exp / 100);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  } else {
    out += static_cast<char>('0' + exp / 1000);
    out += static_cast<char>('0' + exp / 100 % 10);
    out += static_cast<char>('0' + exp / 10 % 10);
    out += static_cast<char>('0' + exp % 10);
  }
}

// The decimal digits that `fmt` prints at `prec`. For the shortest form
// (prec < 0) prec becomes the precision those digits need.
Digits DecimalDigits(double a, char fmt, int& prec, int bits) {
  if (prec < 0) {
    Digits digs = ShortestDigits(a, bits);
    switch (fmt) {
      // Shortest output derives prec from the digits. For 0.05 (d "5", dp -1) that gives prec 0
      // for %e, 2 for %f and 1 for %g.
      case 'e': case 'E': prec = std::max(digs.nd() - 1, 0); break;
      case 'f': prec = std::max(digs.nd() - digs.dp, 0); break;
      case 'g': case 'G': prec = digs.nd(); break;
      default: break;
    }
    return digs;
  }
  if (fmt == 'f') return FixedDigits(a, prec);
  int n = 1;
  if (fmt == 'e' || fmt == 'E') {
    n = prec + 1;
  } else if (fmt == 'g' || fmt == 'G') {
    // %g with precision 0 still shows one significant digit.
    if (prec == 0) prec = 1;
    n = prec;
  }
  return SignificantDigits(a, n);
}

// %g and %G: the exponent form for large and small exponents, else the
// plain one.
void FmtG(std::string& out, bool neg, const Digits& digs, int prec, bool shortest, char fmt) {
  int eprec = prec;
  if (eprec > digs.nd() && digs.nd() >= digs.dp) eprec = digs.nd();
  // Shortest %g switches to the exponent form at 1e+06 and below 1e-04.
  if (shortest) eprec = 6;
  // The exponent form is used below -4 or at eprec and above. For example, shortest 1234567 has dp
  // 7, so exp is 6, and it prints as "1.234567e+06".
  int exp = digs.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > digs.nd()) prec = digs.nd();
    FmtE(out, neg, digs, prec - 1, fmt == 'g' ? 'e' : 'E');
    return;
  }
  // In the plain form prec counts significant digits, so the fraction gets prec - dp places. For
  // example, d "125" with dp 1 and prec 3 prints "1.25".
  if (prec > digs.dp) prec = digs.nd();
  FmtF(out, neg, digs, std::max(prec - digs.dp, 0));
}

}  // namespace

void AppendFloat(std::string& out, double v, char fmt, int prec, int bits) {
  // Rounding to float up front means the NaN and Inf checks, and every later step, see the float
  // value.
  if (bits == 32) v = static_cast<float>(v);
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "+Inf";
    return;
  }
  if (fmt == 'b' || fmt == 'x' || fmt == 'X') {
    FloatBits fb = Decompose(v, bits);
    if (fmt == 'b') {
      FmtB(out, fb);
    } else {
      FmtX(out, prec, fmt, fb);
    }
    return;
  }
  // signbit keeps the sign of -0. Digits are always taken from the magnitude.
  const bool neg = std::signbit(v);
  const bool shortest = prec < 0;
  const Digits digs = DecimalDigits(std::fabs(v), fmt, prec, bits);
  switch (fmt) {
    case 'e': case 'E': FmtE(out, neg, digs, prec, fmt); return;
    case 'f': FmtF(out, neg, digs, prec); return;
    case 'g': case 'G': FmtG(out, neg, digs, prec, shortest, fmt); return;
    // An unknown verb prints as '%' followed by the verb.
    default:
      out += '%';
      out += fmt;
  }
}

}  // namespace internal

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  std::string out;
  // Any bit size other than 32 is treated as 64.
  internal::AppendFloat(out, v, fmt, prec, bits == 32 ? 32 : 64);
  return out;
}

}  // namespace qx::gofmt
