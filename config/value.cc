/*
 * Parses option text by the rules of Go's flag and strconv packages (integers with base prefixes,
 * decimal floats, durations), and defines the option kinds that bind a variable through `p_`. Each
 * kind's Set parses the text and writes the variable only on success. Numeric errors pass through
 * FlagNumError, so a caller sees only the flag package's two messages. NumErrorText gives the
 * longer strconv-style message for callers that want it.
 */
#include "config/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/gofmt/gofmt.h"

namespace qx::config {

namespace {

// The errors Go's flag package reports for the built-in kinds.
constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// kNone maps to an empty error. Any value outside the three enumerators falls through the switch
// and reports a parse error.
rt::Error FlagNumError(NumErr e) {
  switch (e) {
    case NumErr::kNone: return {};
    case NumErr::kSyntax: return rt::Error::New(kParseError);
    case NumErr::kRange: return rt::Error::New(kRangeError);
  }
  return rt::Error::New(kParseError);
}

// 99 exceeds every base up to 36, so ParseUint's `d >= base` test rejects any character that is
// not alphanumeric.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Float grammar: [+-] (digits [. digits] | . digits) [(e|E) [+-] digits].
bool IsDecimalFloat(std::string_view s) {
  // For example, "1." and ".5" pass, while "." (no mantissa digit) and "1e" (no exponent digit)
  // fail. Any text with other characters, such as "inf" or a hex float, fails because the whole
  // string must be consumed.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mant = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++mant;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++mant;
  }
  if (mant == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// With base 0, "0x1F" reads as hex 31 and "017" as octal 15. A bare "0" leaves nothing after its
// prefix and yields 0. "0x" is too short for the hex branch, so its "x" fails as an octal digit.
UintResult ParseUint(std::string_view s, int base) {
  if (s.empty()) return {0, NumErr::kSyntax};
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // If n has reached cutoff, multiplying by base would pass 2^64-1. Any carry from adding the
  // digit is caught by the wraparound test below. Once overflow is seen, the range error is
  // returned before later characters are checked.
  const uint64_t cutoff = kMax / static_cast<uint64_t>(base) + 1;
  uint64_t n = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return {0, NumErr::kSyntax};
    if (n >= cutoff) return {kMax, NumErr::kRange};
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n) return {kMax, NumErr::kRange};
    n = n1;
  }
  return {n, NumErr::kNone};
}

// The sign is taken here, so "-0x10" gives -16. The unsigned magnitude may reach 2^63 only when
// negative. A range result saturates to the int64 limit of the sign.
IntResult ParseInt(std::string_view s) {
  if (s.empty()) return {0, NumErr::kSyntax};
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  UintResult u = ParseUint(s, 0);
  if (u.err == NumErr::kSyntax) return {0, NumErr::kSyntax};
  constexpr uint64_t kCut = uint64_t{1} << 63;
  if (u.err == NumErr::kRange || (!neg && u.value >= kCut) || (neg && u.value > kCut)) {
    return {neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(), NumErr::kRange};
  }
  // A magnitude of exactly 2^63 does not fit in int64, so negating it is not possible; it maps
  // straight to the minimum.
  if (neg) return {u.value == kCut ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u.value), NumErr::kNone};
  return {static_cast<int64_t>(u.value), NumErr::kNone};
}

// For example, ("ParseInt", "12a", kSyntax) gives strconv.ParseInt: parsing "12a": invalid syntax,
// with the input quoted by %q.
std::string NumErrorText(const char* func, std::string_view input, NumErr e) {
  const char* what = e == NumErr::kRange ? "value out of range" : "invalid syntax";
  return gofmt::Sprintf("strconv.%s: parsing %q: %s", func, input, what);
}

// Returns nanoseconds from a sequence of number-and-unit pairs after one optional sign: "1h30m" is
// 3600e9 + 1800e9 = 5400e9. Only a bare "0" may omit the unit. The magnitude is summed unsigned up
// to 2^63 so that a negative value can reach the int64 minimum.
std::optional<int64_t> ParseDuration(std::string_view s) {
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::nullopt;
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    while (i < s.size() && IsDigit(s[i])) {
      if (v > kLimit / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return std::nullopt;
      ++i;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past the precision of 63 bits are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      while (j < s.size() && IsDigit(s[j])) {
        if (!overflow) {
          if (f > (kLimit - 1) / 10) {
            overflow = true;
          } else {
            uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
            if (y > kLimit) {
              overflow = true;
            } else {
              f = y;
              scale *= 10;
            }
          }
        }
        ++j;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::nullopt;
    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || IsDigit(s[u]))) ++u;
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = 1000000000;
    else if (unit_text == "m") unit = 60ULL * 1000000000;
    else if (unit_text == "h") unit = 3600ULL * 1000000000;
    else return std::nullopt;  // missing or unknown unit
    if (v > kLimit / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // For "1.5h", v = 3600e9, f = 5 and scale = 10, so this adds 5 * 360e9 = 1800e9.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    d += v;
    if (d > kLimit) return std::nullopt;
  }
  // A positive duration must fit in int64, but a negative one may use the full 2^63 magnitude.
  if (neg) return d == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(d);
  if (d > kLimit - 1) return std::nullopt;
  return static_cast<int64_t>(d);
}

// ---- built-in kinds ---------------------------------------------------------------

// Every kind leaves its variable as it was when the text does not parse:
// a value that a layer ignores (the environment's, the API's) must not
// turn the option into the zero of its kind.

rt::Error BoolValue::Set(const std::string& t) {
  // Only these twelve spellings are accepted. Any other text is a parse error and leaves the
  // variable unchanged.
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
    *p_ = true;
    return {};
  }
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    *p_ = false;
    return {};
  }
  return rt::Error::New(kParseError);
}
std::string BoolValue::String() const { return *p_ ? "true" : "false"; }

rt::Error Int64Value::Set(const std::string& t) {
  IntResult r = ParseInt(t);
  if (r.err == NumErr::kNone) *p_ = r.value;
  return FlagNumError(r.err);
}
std::string Int64Value::String() const { return std::to_string(*p_); }

rt::Error Uint64Value::Set(const std::string& t) {
  UintResult r = ParseUint(t, 0);
  if (r.err == NumErr::kNone) *p_ = r.value;
  return FlagNumError(r.err);
}
std::string Uint64Value::String() const { return std::to_string(*p_); }

rt::Error Float64Value::Set(const std::string& t) {
  // The grammar check runs first because strtod accepts forms the grammar rejects, such as "inf",
  // "nan", hex and leading spaces. Those forms would otherwise be stored.
  if (!IsDecimalFloat(t)) return rt::Error::New(kParseError);
  errno = 0;
  double v = std::strtod(t.c_str(), nullptr);
  // Overflow comes back as ±infinity and is reported as a range error.
  if (std::isinf(v)) return rt::Error::New(kRangeError);
  *p_ = v;  // an underflow reads as the nearest value (0), as in Go
  return {};
}
std::string Float64Value::String() const { return gofmt::FormatFloat(*p_, 'g', -1, 64); }

rt::Error DurationValue::Set(const std::string& t) {
  auto d = ParseDuration(t);
  if (!d) return rt::Error::New(kParseError);
  *p_ = std::chrono::nanoseconds(*d);
  return {};
}
std::string DurationValue::String() const { return gofmt::DurationString(p_->count()); }

rt::Error StringValue::Set(const std::string& t) {
  *p_ = t;
  return {};
}

// Empty pieces are dropped, so "a,,b" gives ["a","b"]. The `<=` bound lets the piece after the
// last comma be read. Text of only commas, or the empty string, yields nothing and fails, leaving
// `items` unchanged.
rt::Error StringSlice::Set(const std::string& t) {
  std::vector<std::string> parsed;
  size_t start = 0;
  while (start <= t.size()) {
    size_t comma = t.find(',', start);
    if (comma == std::string::npos) comma = t.size();
    if (comma > start) parsed.push_back(t.substr(start, comma - start));
    start = comma + 1;
  }
  if (parsed.empty()) return rt::Error::New("empty list");
  items = std::move(parsed);
  return {};
}

// Joining with commas gives text that Set turns back into the same list only if no item contains a
// comma or is empty.
std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

// The text must match one of the allowed options exactly; otherwise `choice_` is unchanged.
rt::Error StringChoose::Set(const std::string& t) {
  if (options_.count(t) == 0) return rt::Error::New("value not allowed");
  choice_ = t;
  return {};
}

// `first` is both the default choice and an allowed option. It is inserted before being moved into
// `choice_`.
StringChoose NewStringChoose(std::string first, std::vector<std::string> others) {
  StringChoose c;
  c.options_.insert(first);
  for (auto& o : others) c.options_.insert(o);
  c.choice_ = std::move(first);
  return c;
}

}  // namespace qx::config
