#include "core/gofmt/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/gofmt/printable.h"

namespace qx::gofmt {

// ---- Arg constructors ---------------------------------------------------------------

Arg Arg::Bool(bool b) {
  Arg a;
  a.kind_ = Kind::kBool;
  a.b_ = b;
  a.type_ = "bool";
  return a;
}
Arg Arg::Int(int64_t v, int bits, const char* type) {
  Arg a;
  a.kind_ = Kind::kInt;
  a.i_ = v;
  a.bits_ = bits;
  a.type_ = type;
  return a;
}
Arg Arg::Uint(uint64_t v, int bits, const char* type) {
  Arg a;
  a.kind_ = Kind::kUint;
  a.u_ = v;
  a.bits_ = bits;
  a.type_ = type;
  return a;
}
Arg Arg::Float(double v, int bits) {
  Arg a;
  a.kind_ = Kind::kFloat;
  a.f_ = bits == 32 ? static_cast<double>(static_cast<float>(v)) : v;
  a.bits_ = bits == 32 ? 32 : 64;
  a.type_ = a.bits_ == 32 ? "float32" : "float64";
  return a;
}
Arg Arg::String(std::string s) {
  Arg a;
  a.kind_ = Kind::kString;
  a.s_ = std::move(s);
  a.type_ = "string";
  return a;
}
Arg Arg::Bytes(std::vector<uint8_t> b) {
  Arg a;
  a.kind_ = Kind::kBytes;
  a.s_.assign(b.begin(), b.end());
  a.type_ = "[]uint8";
  return a;
}
Arg Arg::Dur(int64_t ns) {
  Arg a;
  a.kind_ = Kind::kDuration;
  a.i_ = ns;
  a.type_ = "time.Duration";
  return a;
}
Arg Arg::List(std::vector<Arg> items, std::string type) {
  Arg a;
  a.kind_ = Kind::kList;
  a.items_ = std::move(items);
  a.type_ = std::move(type);
  return a;
}
Arg Arg::Map(std::vector<std::pair<Arg, Arg>> entries, std::string type) {
  Arg a;
  a.kind_ = Kind::kMap;
  a.entries_ = std::move(entries);
  a.type_ = std::move(type);
  return a;
}
Arg Arg::Stringer(std::string text, const char* type) {
  Arg a;
  a.kind_ = Kind::kStringer;
  a.s_ = std::move(text);
  a.type_ = type;
  return a;
}
Arg Arg::Error(std::string text) {
  Arg a;
  a.kind_ = Kind::kError;
  a.s_ = std::move(text);
  a.type_ = "*errors.errorString";
  return a;
}
Arg Arg::IP(std::vector<uint8_t> bytes) {
  Arg a;
  a.kind_ = Kind::kIP;
  a.s_.assign(bytes.begin(), bytes.end());
  a.type_ = "net.IP";
  return a;
}
Arg Arg::Struct(std::string type, std::vector<std::pair<std::string, Arg>> fields) {
  Arg a;
  a.kind_ = Kind::kStruct;
  a.fields_ = std::move(fields);
  a.type_ = std::move(type);
  return a;
}

namespace {

// ---- UTF-8, as Go's unicode/utf8 ------------------------------------------------------

constexpr uint32_t kRuneError = 0xFFFD;
constexpr uint32_t kMaxRune = 0x10FFFF;
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

struct Decoded {
  uint32_t rune;
  size_t width;
};

// One rune from the front of s; an invalid or truncated sequence gives
// (RuneError, 1), so every byte of a broken text is one rune.
Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return {c, 1};
  size_t size;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    size = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    size = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    size = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < size) return {kRuneError, 1};
  if (b(1) < lo || b(1) > hi) return {kRuneError, 1};
  for (size_t k = 2; k < size; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return {kRuneError, 1};
  }
  uint32_t r = c & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < size; ++k) r = (r << 6) | (b(k) & 0x3F);
  return {r, size};
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).width;
  return n;
}

bool ValidRune(uint32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= kMaxRune); }

void AppendRune(std::string& out, uint32_t r) {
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

// ---- strconv: quoting ----------------------------------------------------------------

template <class T, size_t N>
size_t LowerBound(const T (&a)[N], T x) {
  return static_cast<size_t>(std::lower_bound(a, a + N, x) - a);
}

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrint(uint32_t r) {
  using namespace printable;
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1 && r <= 0xFF) return r != 0xAD;
    return false;
  }
  if (r < 0x10000) {
    const auto rr = static_cast<uint16_t>(r);
    size_t i = LowerBound(kPrint16, rr);
    if (i >= std::size(kPrint16) || rr < kPrint16[i & ~size_t{1}] || kPrint16[i | 1] < rr) return false;
    size_t j = LowerBound(kNotPrint16, rr);
    return j >= std::size(kNotPrint16) || kNotPrint16[j] != rr;
  }
  size_t i = LowerBound(kPrint32, r);
  if (i >= std::size(kPrint32) || r < kPrint32[i & ~size_t{1}] || kPrint32[i | 1] < r) return false;
  if (r >= 0x20000) return true;
  const auto rr = static_cast<uint16_t>(r - 0x10000);
  size_t j = LowerBound(kNotPrint32, rr);
  return j >= std::size(kNotPrint32) || kNotPrint32[j] != rr;
}

void AppendEscapedRune(std::string& out, uint32_t r, char quote, bool ascii_only) {
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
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
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xF];
    out += kLowerHex[r & 0xF];
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLowerHex[(r >> s) & 0xF];
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\\x";
      out += kLowerHex[static_cast<uint8_t>(s[0]) >> 4];
      out += kLowerHex[static_cast<uint8_t>(s[0]) & 0xF];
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
  if (!ValidRune(r)) r = kRuneError;
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    s.remove_prefix(d.width);
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// ---- strconv: floats -----------------------------------------------------------------

// Decimal digits of a float: value = 0.d[0]d[1]... * 10^dp, no trailing
// zeros; zero has no digits.
struct Digits {
  std::string d;
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

void TrimZeros(Digits& digs) {
  while (!digs.d.empty() && digs.d.back() == '0') digs.d.pop_back();
  if (digs.d.empty()) digs.dp = 0;
}

// Parses "d.ddde±x" as written by to_chars in scientific form.
Digits FromScientific(std::string_view s) {
  Digits out;
  size_t e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') out.d += c;
  int exp = 0;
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
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(a), std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  return FromScientific(std::string_view(buf, r.ptr - buf));
}

// `n` significant digits, correctly rounded (half to even on exact ties).
Digits SignificantDigits(double a, int n) {
  std::string buf(static_cast<size_t>(n) + 32, '\0');
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::scientific, n - 1);
  return FromScientific(std::string_view(buf.data(), r.ptr - buf.data()));
}

// Digits up to `prec` places after the decimal point, correctly rounded.
Digits FixedDigits(double a, int prec) {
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
    int m = std::min(d.nd(), prec + 1);
    if (i < m) {
      out.append(d.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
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
  fb.neg = (raw >> (expbits + fb.mantbits)) != 0;
  int exp = static_cast<int>(raw >> fb.mantbits) & ((1 << expbits) - 1);
  fb.mant = raw & ((uint64_t{1} << fb.mantbits) - 1);
  if (exp == 0) {
    exp++;
  } else {
    fb.mant |= uint64_t{1} << fb.mantbits;
  }
  fb.exp = exp + bias;
  return fb;
}

// %b: decimal mantissa and binary exponent, "4503599627370496p-52".
void FmtB(std::string& out, const FloatBits& fb) {
  if (fb.neg) out += '-';
  out += std::to_string(fb.mant);
  out += 'p';
  int exp = fb.exp - fb.mantbits;
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
}

// %x: hexadecimal mantissa and binary exponent, "0x1.8p+01".
void FmtX(std::string& out, int prec, char fmt, FloatBits fb) {
  uint64_t mant = fb.mant;
  int exp = fb.exp;
  if (mant == 0) exp = 0;
  mant <<= 60 - fb.mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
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
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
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

void AppendFloat(std::string& out, double v, char fmt, int prec, int bits) {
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
  const bool neg = std::signbit(v);
  const double a = std::fabs(v);
  const bool shortest = prec < 0;
  Digits digs;
  if (shortest) {
    digs = ShortestDigits(a, bits);
    switch (fmt) {
      case 'e': case 'E': prec = std::max(digs.nd() - 1, 0); break;
      case 'f': prec = std::max(digs.nd() - digs.dp, 0); break;
      case 'g': case 'G': prec = digs.nd(); break;
      default: break;
    }
  } else if (fmt == 'f') {
    digs = FixedDigits(a, prec);
  } else {
    int n = 1;
    if (fmt == 'e' || fmt == 'E') {
      n = prec + 1;
    } else if (fmt == 'g' || fmt == 'G') {
      if (prec == 0) prec = 1;
      n = prec;
    }
    digs = SignificantDigits(a, n);
  }
  switch (fmt) {
    case 'e': case 'E':
      FmtE(out, neg, digs, prec, fmt);
      return;
    case 'f':
      FmtF(out, neg, digs, prec);
      return;
    case 'g': case 'G': {
      int eprec = prec;
      if (eprec > digs.nd() && digs.nd() >= digs.dp) eprec = digs.nd();
      // Shortest %g switches to the exponent form at 1e+06 and below 1e-04.
      if (shortest) eprec = 6;
      int exp = digs.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (prec > digs.nd()) prec = digs.nd();
        FmtE(out, neg, digs, prec - 1, fmt == 'g' ? 'e' : 'E');
        return;
      }
      if (prec > digs.dp) prec = digs.nd();
      FmtF(out, neg, digs, std::max(prec - digs.dp, 0));
      return;
    }
    default:
      out += '%';
      out += fmt;
  }
}

// ---- the printer: Go's fmt.pp and fmt.fmt ---------------------------------------------

struct Flags {
  bool wid_present = false, prec_present = false;
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
};

class Printer {
 public:
  std::string buf;

  void DoPrintf(std::string_view format, const std::vector<Arg>& a);
  void DoPrint(const std::vector<Arg>& a);
  void DoPrintln(const std::vector<Arg>& a);

 private:
  // fmt.fmt: padding and the formatting of single values.
  void WritePadding(int n);
  void Pad(std::string_view s);
  void FmtBoolean(bool v) { Pad(v ? "true" : "false"); }
  void FmtUnicode(uint64_t u);
  void FmtInteger(uint64_t u, int base, bool is_signed, uint32_t verb, const char* digits);
  std::string_view Truncate(std::string_view s) const;
  void FmtS(std::string_view s) { Pad(Truncate(s)); }
  void FmtSbx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtFloat(double v, int size, uint32_t verb, int prec);

  // fmt.pp: choosing the form by verb and kind.
  void BadVerb(uint32_t verb);
  void Fmt0x64(uint64_t v, bool leading0x);
  void PrintBool(bool v, uint32_t verb);
  void PrintInteger(uint64_t v, bool is_signed, uint32_t verb);
  void PrintFloat(double v, int size, uint32_t verb);
  void PrintString(std::string_view v, uint32_t verb);
  void PrintBytes(std::string_view v, uint32_t verb, const char* type);
  bool HandleMethods(const Arg& a, uint32_t verb);
  void PrintArg(const Arg& a, uint32_t verb);
  void PrintValue(const Arg& a, uint32_t verb, int depth);
  void PrintList(const Arg& a, uint32_t verb, int depth);

  // Printf's operand index "[n]" at format[i].
  struct ArgNum {
    size_t arg_num;
    size_t i;
    bool found;
  };
  ArgNum ArgNumber(size_t arg_num, std::string_view format, size_t i, size_t num_args);

  Flags f_;
  int wid_ = 0, prec_ = 0;
  const Arg* arg_ = nullptr;  // the operand being printed, for the error forms
  bool erroring_ = false;
  bool reordered_ = false, good_arg_num_ = true;
};

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  buf.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || wid_ == 0) {
    buf.append(s);
    return;
  }
  int width = wid_ - static_cast<int>(RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf.append(s);
  } else {
    buf.append(s);
    WritePadding(width);
  }
}

void Printer::FmtUnicode(uint64_t u) {
  int prec = 4;
  if (f_.prec_present && prec_ > 4) prec = prec_;
  const uint64_t cp = u;
  std::string hex;
  do {
    hex += kUpperHex[u & 0xF];
    u >>= 4;
  } while (u != 0);
  while (static_cast<int>(hex.size()) < prec) hex += '0';
  std::reverse(hex.begin(), hex.end());
  std::string out = "U+" + hex;
  // %#U adds the character itself when it is printable.
  if (f_.sharp && cp <= kMaxRune && IsPrint(static_cast<uint32_t>(cp))) {
    out += " '";
    AppendRune(out, static_cast<uint32_t>(cp));
    out += '\'';
  }
  bool old_zero = f_.zero;
  f_.zero = false;
  Pad(out);
  f_.zero = old_zero;
}

void Printer::FmtInteger(uint64_t u, int base, bool is_signed, uint32_t verb, const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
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
        if (r.back() != '0') r += '0';
        break;
      case 16:
        r += digits[16];
        r += '0';
        break;
      default: break;
    }
  }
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
  bool old_zero = f_.zero;
  f_.zero = false;
  Pad(r);
  f_.zero = old_zero;
}

std::string_view Printer::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = prec_;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s.substr(i)).width) {
    if (--n < 0) return s.substr(0, i);
  }
  return s;
}

void Printer::FmtSbx(std::string_view s, const char* digits) {
  int length = static_cast<int>(std::min<size_t>(s.size(), 1 << 30));
  if (f_.prec_present && prec_ < length) length = prec_;
  int width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) WritePadding(wid_);
    return;
  }
  if (f_.wid_present && wid_ > width && !f_.minus) WritePadding(wid_ - width);
  if (f_.sharp) {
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
  if (f_.sharp && CanBackquote(s)) {
    std::string q;
    q.reserve(s.size() + 2);
    q += '`';
    q += s;
    q += '`';
    Pad(q);
    return;
  }
  Pad(QuoteWith(s, '"', f_.plus));
}

void Printer::FmtC(uint64_t c) {
  uint32_t r = c > kMaxRune ? kRuneError : static_cast<uint32_t>(c);
  std::string out;
  AppendRune(out, r);
  Pad(out);
}

void Printer::FmtQc(uint64_t c) {
  uint32_t r = c > kMaxRune ? kRuneError : static_cast<uint32_t>(c);
  Pad(QuoteRune(r, f_.plus));
}

void Printer::FmtFloat(double v, int size, uint32_t verb, int prec) {
  if (f_.prec_present) prec = prec_;
  // num[0] is the sign, '+' when the number has none.
  std::string num = "+";
  AppendFloat(num, v, static_cast<char>(verb), prec, size);
  if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    bool old_zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  // '#' keeps the decimal point and the trailing zeros.
  if (f_.sharp && verb != 'b') {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
      digits = prec;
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
        if (saw_nonzero) digits--;
      }
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') digits--;
      num += '.';
    }
    while (digits > 0) {
      num += '0';
      digits--;
    }
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && f_.wid_present && wid_ > static_cast<int>(num.size())) {
      buf += num[0];
      WritePadding(wid_ - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::BadVerb(uint32_t verb) {
  erroring_ = true;
  buf += "%!";
  AppendRune(buf, verb);
  buf += '(';
  if (arg_ != nullptr && arg_->kind() != Arg::Kind::kNil) {
    const Arg* a = arg_;
    buf += a->type();
    buf += '=';
    PrintValue(*a, 'v', 0);
  } else {
    buf += "<nil>";
  }
  buf += ')';
  erroring_ = false;
}

void Printer::Fmt0x64(uint64_t v, bool leading0x) {
  bool sharp = f_.sharp;
  f_.sharp = leading0x;
  FmtInteger(v, 16, false, 'v', kLowerHex);
  f_.sharp = sharp;
}

void Printer::PrintBool(bool v, uint32_t verb) {
  if (verb == 't' || verb == 'v') {
    FmtBoolean(v);
  } else {
    BadVerb(verb);
  }
}

void Printer::PrintInteger(uint64_t v, bool is_signed, uint32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtInteger(v, 10, is_signed, verb, kLowerHex);
      }
      break;
    case 'd': FmtInteger(v, 10, is_signed, verb, kLowerHex); break;
    case 'b': FmtInteger(v, 2, is_signed, verb, kLowerHex); break;
    case 'o': case 'O': FmtInteger(v, 8, is_signed, verb, kLowerHex); break;
    case 'x': FmtInteger(v, 16, is_signed, verb, kLowerHex); break;
    case 'X': FmtInteger(v, 16, is_signed, verb, kUpperHex); break;
    case 'c': FmtC(v); break;
    case 'q': FmtQc(v); break;
    case 'U': FmtUnicode(v); break;
    default: BadVerb(verb);
  }
}

void Printer::PrintFloat(double v, int size, uint32_t verb) {
  switch (verb) {
    case 'v': FmtFloat(v, size, 'g', -1); break;
    case 'b': case 'g': case 'G': case 'x': case 'X': FmtFloat(v, size, verb, -1); break;
    case 'f': case 'e': case 'E': FmtFloat(v, size, verb, 6); break;
    case 'F': FmtFloat(v, size, 'f', 6); break;
    default: BadVerb(verb);
  }
}

void Printer::PrintString(std::string_view v, uint32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(v);
      } else {
        FmtS(v);
      }
      break;
    case 's': FmtS(v); break;
    case 'x': FmtSbx(v, kLowerHex); break;
    case 'X': FmtSbx(v, kUpperHex); break;
    case 'q': FmtQ(v); break;
    default: BadVerb(verb);
  }
}

// A byte slice; `type` is what %#v prints before the braces.
void Printer::PrintBytes(std::string_view v, uint32_t verb, const char* type) {
  switch (verb) {
    case 'v': case 'd':
      if (f_.sharp_v) {
        buf += type;
        buf += '{';
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) buf += ", ";
          Fmt0x64(static_cast<uint8_t>(v[i]), true);
        }
        buf += '}';
      } else {
        buf += '[';
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) buf += ' ';
          FmtInteger(static_cast<uint8_t>(v[i]), 10, false, verb, kLowerHex);
        }
        buf += ']';
      }
      break;
    case 's': FmtS(v); break;
    case 'x': FmtSbx(v, kLowerHex); break;
    case 'X': FmtSbx(v, kUpperHex); break;
    case 'q': FmtQ(v); break;
    default: {
      // Any other verb applies to each byte, as for any other slice.
      const Arg* saved = arg_;
      buf += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) buf += ' ';
        Arg e = Arg::Uint(static_cast<uint8_t>(v[i]), 8, "uint8");
        PrintValue(e, verb, 1);
      }
      buf += ']';
      arg_ = saved;
    }
  }
}

// Text of the operand's String or Error method, if it has one.
const std::string* MethodText(const Arg& a, std::string& tmp) {
  switch (a.kind()) {
    case Arg::Kind::kStringer:
    case Arg::Kind::kError:
      return &a.s();
    case Arg::Kind::kDuration:
      tmp = DurationString(a.i());
      return &tmp;
    case Arg::Kind::kIP:
      tmp = IPString(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.s().data()), a.s().size()));
      return &tmp;
    default:
      return nullptr;
  }
}

// Stringers and errors print their text for the verbs that take a string,
// except under %#v, which shows the value itself.
bool Printer::HandleMethods(const Arg& a, uint32_t verb) {
  if (erroring_ || f_.sharp_v) return false;
  if (verb != 'v' && verb != 's' && verb != 'x' && verb != 'X' && verb != 'q') return false;
  std::string tmp;
  const std::string* text = MethodText(a, tmp);
  if (text == nullptr) return false;
  PrintString(*text, verb);
  return true;
}

void Printer::PrintArg(const Arg& a, uint32_t verb) {
  arg_ = &a;
  using K = Arg::Kind;
  if (a.kind() == K::kNil) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb);
    }
    return;
  }
  if (verb == 'T') {
    FmtS(a.type());
    return;
  }
  // Go prints the address of slices, maps and pointers; operands here have
  // none to show, so %p is a wrong verb for all of them.
  if (verb == 'p') {
    BadVerb(verb);
    return;
  }
  switch (a.kind()) {
    case K::kBool: PrintBool(a.b(), verb); break;
    case K::kInt: PrintInteger(static_cast<uint64_t>(a.i()), true, verb); break;
    case K::kUint: PrintInteger(a.u(), false, verb); break;
    case K::kFloat: PrintFloat(a.f(), a.bits(), verb); break;
    case K::kString: PrintString(a.s(), verb); break;
    case K::kBytes: PrintBytes(a.s(), verb, "[]byte"); break;
    default:
      if (!HandleMethods(a, verb)) PrintValue(a, verb, 0);
  }
}

void Printer::PrintList(const Arg& a, uint32_t verb, int depth) {
  if (f_.sharp_v) {
    buf += a.type();
    buf += '{';
    for (size_t i = 0; i < a.items().size(); ++i) {
      if (i > 0) buf += ", ";
      PrintValue(a.items()[i], verb, depth + 1);
    }
    buf += '}';
  } else {
    buf += '[';
    for (size_t i = 0; i < a.items().size(); ++i) {
      if (i > 0) buf += ' ';
      PrintValue(a.items()[i], verb, depth + 1);
    }
    buf += ']';
  }
}

int KindRank(Arg::Kind k) { return static_cast<int>(k); }

// Map keys in Go's order: numbers by value (NaN first), strings by bytes,
// false before true.
bool KeyLess(const Arg& p, const Arg& q) {
  using K = Arg::Kind;
  if (p.kind() != q.kind()) return KindRank(p.kind()) < KindRank(q.kind());
  switch (p.kind()) {
    case K::kBool: return !p.b() && q.b();
    case K::kInt: case K::kDuration: return p.i() < q.i();
    case K::kUint: return p.u() < q.u();
    case K::kFloat:
      if (std::isnan(p.f())) return !std::isnan(q.f());
      if (std::isnan(q.f())) return false;
      return p.f() < q.f();
    default: return p.s() < q.s();
  }
}

void Printer::PrintValue(const Arg& a, uint32_t verb, int depth) {
  using K = Arg::Kind;
  if (depth > 0 && HandleMethods(a, verb)) return;
  arg_ = &a;
  switch (a.kind()) {
    case K::kNil:
      // A nil element of a slice, map or struct.
      buf += f_.sharp_v ? "interface {}(nil)" : "<nil>";
      break;
    case K::kBool: PrintBool(a.b(), verb); break;
    case K::kInt: case K::kDuration: PrintInteger(static_cast<uint64_t>(a.i()), true, verb); break;
    case K::kUint: PrintInteger(a.u(), false, verb); break;
    case K::kFloat: PrintFloat(a.f(), a.bits(), verb); break;
    case K::kString: case K::kStringer: PrintString(a.s(), verb); break;
    case K::kBytes: case K::kIP: PrintBytes(a.s(), verb, a.type()); break;
    case K::kList: PrintList(a, verb, depth); break;
    case K::kMap: {
      auto entries = a.entries();
      std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return KeyLess(x.first, y.first); });
      if (f_.sharp_v) {
        buf += a.type();
        buf += '{';
      } else {
        buf += "map[";
      }
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) buf += f_.sharp_v ? ", " : " ";
        PrintValue(entries[i].first, verb, depth + 1);
        buf += ':';
        PrintValue(entries[i].second, verb, depth + 1);
      }
      buf += f_.sharp_v ? '}' : ']';
      break;
    }
    case K::kStruct:
      if (f_.sharp_v) buf += a.type();
      buf += '{';
      for (size_t i = 0; i < a.fields().size(); ++i) {
        if (i > 0) buf += f_.sharp_v ? ", " : " ";
        if (f_.plus_v || f_.sharp_v) {
          buf += a.fields()[i].first;
          buf += ':';
        }
        PrintValue(a.fields()[i].second, verb, depth + 1);
      }
      buf += '}';
      break;
    case K::kError: {
      // errors.New gives a pointer to a struct holding the text.
      buf += '&';
      if (f_.sharp_v) buf += "errors.errorString";
      buf += '{';
      if (f_.plus_v || f_.sharp_v) buf += "s:";
      Arg text = Arg::String(a.s());
      bool saved = erroring_;
      erroring_ = true;  // an unexported field: its methods are not called
      PrintValue(text, verb, depth + 1);
      erroring_ = saved;
      buf += '}';
      break;
    }
  }
}

// ---- Printf's format parsing ----------------------------------------------------------

constexpr int kTooLarge = 1000000;

struct Num {
  int num = 0;
  bool ok = false;
  size_t next = 0;
};

// Go's parsenum: digits from `start`; an absurd number consumes the rest.
Num ParseNum(std::string_view s, size_t start, size_t end) {
  Num r;
  r.next = start;
  if (start >= end) {
    r.next = end;
    return r;
  }
  for (; r.next < end && s[r.next] >= '0' && s[r.next] <= '9'; ++r.next) {
    if (r.num > kTooLarge) return Num{0, false, end};
    r.num = r.num * 10 + (s[r.next] - '0');
    r.ok = true;
  }
  return r;
}

// An operand used as width or precision ('*').
struct IntArg {
  int num = 0;
  bool ok = false;
  size_t next_arg = 0;
};

IntArg IntFromArg(const std::vector<Arg>& a, size_t arg_num) {
  IntArg r;
  r.next_arg = arg_num;
  if (arg_num >= a.size()) return r;
  const Arg& x = a[arg_num];
  if (x.kind() == Arg::Kind::kInt || x.kind() == Arg::Kind::kDuration) {
    if (x.i() >= -kTooLarge && x.i() <= kTooLarge) {
      r.num = static_cast<int>(x.i());
      r.ok = true;
    }
  } else if (x.kind() == Arg::Kind::kUint) {
    if (x.u() <= static_cast<uint64_t>(kTooLarge)) {
      r.num = static_cast<int>(x.u());
      r.ok = true;
    }
  }
  r.next_arg = arg_num + 1;
  return r;
}

Printer::ArgNum Printer::ArgNumber(size_t arg_num, std::string_view format, size_t i, size_t num_args) {
  if (format.size() <= i || format[i] != '[') return {arg_num, i, false};
  reordered_ = true;
  std::string_view rest = format.substr(i);
  // Go's parseArgNumber: at least "[n]".
  int index = 0;
  size_t wid = 1;
  bool ok = false;
  if (rest.size() >= 3) {
    for (size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == ']') {
        Num n = ParseNum(rest, 1, k);
        if (!n.ok || n.next != k) {
          wid = k + 1;
          ok = false;
        } else {
          index = n.num - 1;
          wid = k + 1;
          ok = true;
        }
        break;
      }
    }
  }
  if (ok && index >= 0 && static_cast<size_t>(index) < num_args) return {static_cast<size_t>(index), i + wid, true};
  good_arg_num_ = false;
  return {arg_num, i + wid, ok};
}

void Printer::DoPrintf(std::string_view format, const std::vector<Arg>& a) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) buf.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only to the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    ArgNum an = ArgNumber(arg_num, format, i, a.size());
    arg_num = an.arg_num;
    i = an.i;
    after_index = an.found;

    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      IntArg w = IntFromArg(a, arg_num);
      wid_ = w.num;
      f_.wid_present = w.ok;
      arg_num = w.next_arg;
      if (!f_.wid_present) buf += "%!(BADWIDTH)";
      if (wid_ < 0) {
        wid_ = -wid_;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      Num n = ParseNum(format, i, end);
      wid_ = n.num;
      f_.wid_present = n.ok;
      i = n.next;
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
      // Go's parsenum lets a written width reach about 1e7 (a padding of
      // megabytes per operand, per list element); past the bound that Go
      // puts on a '*' width it is refused the same way.
      if (f_.wid_present && wid_ > kTooLarge) {
        wid_ = 0;
        f_.wid_present = false;
        buf += "%!(BADWIDTH)";
      }
    }

    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      an = ArgNumber(arg_num, format, i, a.size());
      arg_num = an.arg_num;
      i = an.i;
      after_index = an.found;
      if (i < end && format[i] == '*') {
        ++i;
        IntArg pr = IntFromArg(a, arg_num);
        prec_ = pr.num;
        f_.prec_present = pr.ok;
        arg_num = pr.next_arg;
        if (prec_ < 0) {
          prec_ = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf += "%!(BADPREC)";
        after_index = false;
      } else {
        Num n = ParseNum(format, i, end);
        prec_ = n.num;
        f_.prec_present = n.ok;
        i = n.next;
        if (!f_.prec_present) {
          prec_ = 0;
          f_.prec_present = true;
        } else if (prec_ > kTooLarge) {  // as a '*' precision past the bound
          prec_ = 0;
          f_.prec_present = false;
          buf += "%!(BADPREC)";
        }
      }
    }

    if (!after_index) {
      an = ArgNumber(arg_num, format, i, a.size());
      arg_num = an.arg_num;
      i = an.i;
      after_index = an.found;
    }

    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }

    Decoded vd = DecodeRune(format.substr(i));
    const uint32_t verb = vd.rune;
    i += vd.width;

    if (verb == '%') {
      buf += '%';  // takes no operand and ignores width and precision
    } else if (!good_arg_num_) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(BADINDEX)";
    } else if (arg_num >= a.size()) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(MISSING)";
    } else {
      if (verb == 'v') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(a[arg_num], verb);
      ++arg_num;
    }
  }

  // Operands left over, unless the format picked them by index.
  if (!reordered_ && arg_num < a.size()) {
    f_ = Flags{};
    buf += "%!(EXTRA ";
    for (size_t k = arg_num; k < a.size(); ++k) {
      if (k > arg_num) buf += ", ";
      if (a[k].kind() == Arg::Kind::kNil) {
        buf += "<nil>";
      } else {
        buf += a[k].type();
        buf += '=';
        PrintArg(a[k], 'v');
      }
    }
    buf += ')';
  }
}

void Printer::DoPrint(const std::vector<Arg>& a) {
  bool prev_string = false;
  for (size_t k = 0; k < a.size(); ++k) {
    bool is_string = a[k].is_stringish();
    if (k > 0 && !is_string && !prev_string) buf += ' ';
    PrintArg(a[k], 'v');
    prev_string = is_string;
  }
}

void Printer::DoPrintln(const std::vector<Arg>& a) {
  for (size_t k = 0; k < a.size(); ++k) {
    if (k > 0) buf += ' ';
    PrintArg(a[k], 'v');
  }
  buf += '\n';
}

}  // namespace

// ---- public helpers ------------------------------------------------------------------

std::string DurationString(int64_t d) {
  // Go's time.Duration.String: "72h3m0.5s", "1.5ms", "0s".
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  if (neg) u = ~u + 1;
  auto fmt_frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>(digit + '0');
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
    } else {
      while (v > 0) {
        buf[--w] = static_cast<char>(v % 10 + '0');
        v /= 10;
      }
    }
  };
  if (u < 1000000000ULL) {
    // Under a second: the largest unit that keeps an integer part.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 micro sign
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

std::string IPString(std::span<const uint8_t> p) {
  if (p.empty()) return "<nil>";
  static constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (p.size() == 16 && std::memcmp(p.data(), kV4InV6Prefix, 12) == 0) p = p.subspan(12);
  if (p.size() == 4) {
    std::string s;
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) s += '.';
      s += std::to_string(p[i]);
    }
    return s;
  }
  if (p.size() != 16) {
    std::string s = "?";
    for (uint8_t c : p) {
      s += kLowerHex[c >> 4];
      s += kLowerHex[c & 0xF];
    }
    return s;
  }
  // The longest run of zero groups (the first of equals) becomes "::", but
  // never a single group.
  int e0 = -1, e1 = -1;
  for (int i = 0; i < 16; i += 2) {
    int j = i;
    while (j < 16 && p[static_cast<size_t>(j)] == 0 && p[static_cast<size_t>(j) + 1] == 0) j += 2;
    if (j > i && j - i > e1 - e0) {
      e0 = i;
      e1 = j;
      i = j;
    }
  }
  if (e1 - e0 <= 2) e0 = e1 = -1;
  std::string s;
  for (int i = 0; i < 16; i += 2) {
    if (i == e0) {
      s += "::";
      i = e1;
      if (i >= 16) break;
    } else if (i > 0) {
      s += ':';
    }
    unsigned v = (static_cast<unsigned>(p[static_cast<size_t>(i)]) << 8) | p[static_cast<size_t>(i) + 1];
    char hex[8];
    auto r = std::to_chars(hex, hex + sizeof hex, v, 16);
    s.append(hex, r.ptr);
  }
  return s;
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  std::string out;
  AppendFloat(out, v, fmt, prec, bits == 32 ? 32 : 64);
  return out;
}

std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args) {
  Printer p;
  p.buf.reserve(format.size() + 16 * args.size());
  p.DoPrintf(format, args);
  return std::move(p.buf);
}

std::string SprintArgs(const std::vector<Arg>& args) {
  Printer p;
  p.DoPrint(args);
  return std::move(p.buf);
}

std::string SprintlnArgs(const std::vector<Arg>& args) {
  Printer p;
  p.DoPrintln(args);
  return std::move(p.buf);
}

}  // namespace qx::gofmt
