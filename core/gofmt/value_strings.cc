// The String methods of Go's time.Duration and net.IP.
#include <charconv>
#include <cstring>

#include "core/gofmt/gofmt.h"
#include "core/gofmt/strconv.h"

namespace qx::gofmt {

using internal::kLowerHex;

namespace {

// A text written from its end towards its start, as Go's Duration.String
// builds it.
class Backwards {
 public:
  void Put(char c) { buf_[--w_] = c; }
  // The digits of v below 10^prec as a fraction without trailing zeros
  // (nothing when they are all zero); answers v / 10^prec.
  uint64_t Frac(uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) Put(static_cast<char>(digit + '0'));
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  void Int(uint64_t v) {
    if (v == 0) {
      Put('0');
      return;
    }
    while (v > 0) {
      Put(static_cast<char>(v % 10 + '0'));
      v /= 10;
    }
  }
  std::string Str() const { return std::string(buf_ + w_, sizeof buf_ - static_cast<size_t>(w_)); }

 private:
  char buf_[32];
  int w_ = sizeof buf_;
};

// Under a second: the largest unit that keeps an integer part.
void SubSecond(Backwards& b, uint64_t u) {
  int prec = 0;
  if (u < 1000ULL) {
    prec = 0;
    b.Put('n');
  } else if (u < 1000000ULL) {
    prec = 3;
    b.Put('\xb5');  // U+00B5 micro sign
    b.Put('\xc2');
  } else {
    prec = 6;
    b.Put('m');
  }
  b.Int(b.Frac(u, prec));
}

// A second or more: hours and minutes when there are any, then seconds.
void HoursMinutesSeconds(Backwards& b, uint64_t u) {
  u = b.Frac(u, 9);
  b.Int(u % 60);
  u /= 60;
  if (u > 0) {
    b.Put('m');
    b.Int(u % 60);
    u /= 60;
    if (u > 0) {
      b.Put('h');
      b.Int(u);
    }
  }
}

}  // namespace

std::string DurationString(int64_t d) {
  // Go's time.Duration.String: "72h3m0.5s", "1.5ms", "0s".
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  if (neg) u = ~u + 1;
  if (u == 0) return "0s";
  Backwards b;
  b.Put('s');
  if (u < 1000000000ULL) {
    SubSecond(b, u);
  } else {
    HoursMinutesSeconds(b, u);
  }
  if (neg) b.Put('-');
  return b.Str();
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

}  // namespace qx::gofmt
