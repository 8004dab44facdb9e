#include "core/gofmt/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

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
  a.f_ = v;
  a.bits_ = bits;
  a.type_ = bits == 32 ? "float32" : "float64";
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
Arg Arg::List(std::vector<Arg> items) {
  Arg a;
  a.kind_ = Kind::kList;
  a.items_ = std::move(items);
  a.type_ = "[]interface {}";
  return a;
}
Arg Arg::Map(std::vector<std::pair<Arg, Arg>> entries) {
  Arg a;
  a.kind_ = Kind::kMap;
  a.entries_ = std::move(entries);
  a.type_ = "map";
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

// ---- helpers ------------------------------------------------------------------------

std::string DurationString(int64_t d) {
  // Port of Go's time.Duration.String.
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  if (neg) u = -u;
  auto fmtFrac = [&](uint64_t v, int prec) {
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
  auto fmtInt = [&](uint64_t v) {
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
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µs" in UTF-8
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string IPString(std::span<const uint8_t> b) {
  char buf[64];
  if (b.empty()) return "<nil>";
  static const uint8_t v4prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (b.size() == 16 && std::memcmp(b.data(), v4prefix, 12) == 0) b = b.subspan(12);
  if (b.size() == 4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
  }
  if (b.size() != 16) {
    std::string s = "?";
    for (uint8_t c : b) {
      std::snprintf(buf, sizeof buf, "%02x", c);
      s += buf;
    }
    return s;
  }
  // Longest run of at least two zero groups becomes "::".
  int best = -1, bestLen = 0;
  for (int i = 0; i < 16; i += 2) {
    int j = i;
    while (j < 16 && b[j] == 0 && b[j + 1] == 0) j += 2;
    if (j - i > bestLen && j - i >= 4) {
      best = i;
      bestLen = j - i;
    }
    if (j > i) i = j - 2;
  }
  std::string s;
  for (int i = 0; i < 16; i += 2) {
    if (i == best) {
      s += "::";
      i += bestLen - 2;
      continue;
    }
    if (i > 0 && s.back() != ':') s += ':';
    std::snprintf(buf, sizeof buf, "%x", (b[i] << 8) | b[i + 1]);
    s += buf;
  }
  return s;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Decode one UTF-8 sequence; invalid bytes are written as \x escapes.
    uint32_t r = c;
    size_t n = 1;
    bool valid = true;
    if (c >= 0x80) {
      if ((c & 0xE0) == 0xC0) n = 2, r = c & 0x1F;
      else if ((c & 0xF0) == 0xE0) n = 3, r = c & 0x0F;
      else if ((c & 0xF8) == 0xF0) n = 4, r = c & 0x07;
      else valid = false;
      if (valid && i + n <= s.size()) {
        for (size_t k = 1; k < n; ++k) {
          unsigned char cc = static_cast<unsigned char>(s[i + k]);
          if ((cc & 0xC0) != 0x80) {
            valid = false;
            break;
          }
          r = (r << 6) | (cc & 0x3F);
        }
        static const uint32_t minv[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (r < minv[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) valid = false;
      } else {
        valid = false;
      }
    }
    if (!valid) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i += 1;
      continue;
    }
    if (r < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  if (prec < 0) {
    // Shortest representation that round-trips.
    std::to_chars_result r;
    if (bits == 32) {
      r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
    } else {
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    }
    std::string sci(buf, r.ptr);
    // sci is d[.ddd]e±XX
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant = mant.substr(1);
    std::string digits;
    for (char c : mant)
      if (c != '.') digits += c;
    if (v == 0) {
      digits = "0";
      exp = 0;
    }
    int ndig = static_cast<int>(digits.size());
    char f = fmt;
    if (fmt == 'g' || fmt == 'G') {
      int eprec = ndig;
      if (eprec > ndig && ndig >= 1) eprec = ndig;
      if (true) eprec = 6;  // shortest: %e is used when exp < -4 || exp >= max(ndig, 21)?
      // Go: for shortest, eprec = 6 unless digits > eprec; then exponent when x < -4 || x >= eprec
      eprec = 6;
      if (ndig > eprec) eprec = ndig;
      eprec = std::max(eprec, 21);
      f = (exp < -4 || exp >= eprec) ? 'e' : 'f';
    }
    std::string out = neg ? "-" : "";
    if (f == 'e' || f == 'E') {
      out += digits[0];
      if (ndig > 1) {
        out += '.';
        out += digits.substr(1);
      }
      char eb[16];
      std::snprintf(eb, sizeof eb, "%c%c%02d", f == 'E' ? 'E' : 'e', exp < 0 ? '-' : '+', std::abs(exp));
      out += eb;
      return out;
    }
    // %f with exactly the shortest digits.
    if (exp < 0) {
      out += "0.";
      out += std::string(-exp - 1, '0');
      out += digits;
    } else if (exp + 1 >= ndig) {
      out += digits;
      out += std::string(exp + 1 - ndig, '0');
    } else {
      out += digits.substr(0, exp + 1);
      out += '.';
      out += digits.substr(exp + 1);
    }
    return out;
  }
  char spec[16];
  std::snprintf(spec, sizeof spec, "%%.%d%c", prec, fmt);
  std::snprintf(buf, sizeof buf, spec, v);
  std::string out = buf;
  if (fmt == 'e' || fmt == 'E' || fmt == 'g' || fmt == 'G') {
    // C prints at least two exponent digits, as Go does.
  }
  return out;
}

namespace {

struct Spec {
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

std::string Pad(const Spec& sp, std::string s, bool numeric) {
  // Width counts runes.
  int n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  if (sp.width < 0 || n >= sp.width) return s;
  size_t fill = static_cast<size_t>(sp.width - n);
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    s.insert(at, fill, '0');
    return s;
  }
  return std::string(fill, ' ') + s;
}

std::string FormatValue(const Arg& a, const Spec& sp, bool top);

std::string BadVerb(const Arg& a, char verb) {
  Spec v;
  std::string val = a.kind() == Arg::Kind::kNil ? "<nil>" : FormatValue(a, v, false);
  std::string out = "%!";
  out += verb;
  out += '(';
  if (a.kind() == Arg::Kind::kNil) return out + "<nil>)";
  out += a.type();
  out += '=';
  out += val;
  out += ')';
  return out;
}

std::string IntText(const Arg& a, const Spec& sp) {
  bool neg = false;
  uint64_t u;
  if (a.kind() == Arg::Kind::kInt) {
    neg = a.i() < 0;
    u = neg ? static_cast<uint64_t>(-(a.i() + 1)) + 1 : static_cast<uint64_t>(a.i());
  } else {
    u = a.u();
  }
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'o': case 'O': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  std::string digits;
  const char* dig = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (u == 0) digits = "0";
  while (u > 0) {
    digits += dig[u % base];
    u /= base;
  }
  if (sp.prec >= 0) {
    if (sp.prec == 0 && digits == "0") digits.clear();
    while (static_cast<int>(digits.size()) < sp.prec) digits += '0';
  }
  std::reverse(digits.begin(), digits.end());
  std::string prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix = "0";
    if (base == 2) prefix = "0b";
  }
  if (sp.verb == 'O') prefix = "0o";
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  std::string body = prefix + digits;
  if (sp.zero && !sp.minus && sp.width > 0 && sp.prec < 0) {
    int want = sp.width - static_cast<int>(sign.size()) - static_cast<int>(prefix.size());
    while (static_cast<int>(digits.size()) < want) digits.insert(digits.begin(), '0');
    return sign + prefix + digits;
  }
  return sign + body;
}

std::string HexOfBytes(const std::string& s, const Spec& sp) {
  const char* dig = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (sp.space && i > 0) out += ' ';
    if (sp.sharp && (sp.space || i == 0)) out += sp.verb == 'X' ? "0X" : "0x";
    unsigned char c = static_cast<unsigned char>(s[i]);
    out += dig[c >> 4];
    out += dig[c & 15];
  }
  return out;
}

std::string FloatText(const Arg& a, const Spec& sp) {
  double v = a.f();
  std::string s;
  switch (sp.verb) {
    case 'v': case 'g': case 'G':
      s = sp.prec < 0 ? FormatFloat(v, sp.verb == 'G' ? 'G' : 'g', -1, a.bits())
                      : FormatFloat(v, sp.verb == 'G' ? 'G' : 'g', sp.prec, a.bits());
      break;
    case 'e': case 'E':
      s = FormatFloat(v, sp.verb, sp.prec < 0 ? 6 : sp.prec, a.bits());
      break;
    case 'f': case 'F':
      s = FormatFloat(v, 'f', sp.prec < 0 ? 6 : sp.prec, a.bits());
      break;
    default:
      return BadVerb(a, sp.verb);
  }
  if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s = "+" + s;
  else if (sp.space && !s.empty() && s[0] != '-' && s[0] != '+') s = " " + s;
  if (s == "+Inf" && !sp.plus) s = "+Inf";
  return s;
}

std::string StringText(const std::string& s, const Spec& sp) {
  std::string t = s;
  if (sp.prec >= 0) {
    // Precision counts runes.
    size_t i = 0;
    int n = 0;
    while (i < t.size() && n < sp.prec) {
      ++i;
      while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
      ++n;
    }
    t.resize(i);
  }
  switch (sp.verb) {
    case 'v': case 's': return t;
    case 'q': return sp.sharp && t.find('`') == std::string::npos ? "`" + t + "`" : Quote(t);
    case 'x': case 'X': return HexOfBytes(t, sp);
    default: return "";
  }
}

std::string FormatValue(const Arg& a, const Spec& sp, bool top) {
  using K = Arg::Kind;
  char verb = sp.verb;
  switch (a.kind()) {
    case K::kNil:
      if (verb == 'v' || verb == 's') return "<nil>";
      return BadVerb(a, verb);
    case K::kBool:
      if (verb == 'v' || verb == 't') return a.b() ? "true" : "false";
      return BadVerb(a, verb);
    case K::kInt:
    case K::kUint:
      switch (verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'O': case 'b': {
          Spec s2 = sp;
          if (verb == 'v') s2.verb = 'd';
          return top ? IntText(a, s2) : IntText(a, Spec{.plus = sp.plus, .sharp = sp.sharp, .verb = s2.verb});
        }
        case 'c': {
          std::string out;
          uint32_t r = static_cast<uint32_t>(a.kind() == K::kInt ? a.i() : a.u());
          if (r < 0x80) out += static_cast<char>(r);
          else if (r < 0x800) { out += static_cast<char>(0xC0 | (r >> 6)); out += static_cast<char>(0x80 | (r & 0x3F)); }
          else { out += static_cast<char>(0xE0 | (r >> 12)); out += static_cast<char>(0x80 | ((r >> 6) & 0x3F)); out += static_cast<char>(0x80 | (r & 0x3F)); }
          return out;
        }
        case 'q': {
          Spec c = sp;
          c.verb = 'c';
          std::string ch = FormatValue(a, c, false);
          std::string q = Quote(ch);
          if (ch == "'") return "'\\''";
          if (ch == "\"") return "'\"'";
          return "'" + q.substr(1, q.size() - 2) + "'";
        }
        default:
          return BadVerb(a, verb);
      }
    case K::kFloat:
      return FloatText(a, sp);
    case K::kString:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') return StringText(a.s(), sp);
      return BadVerb(a, verb);
    case K::kStringer:
    case K::kError:
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') return StringText(a.s(), sp);
      return BadVerb(a, verb);
    case K::kDuration:
      if (verb == 'v' || verb == 's') return DurationString(a.i());
      if (verb == 'q') return Quote(DurationString(a.i()));
      return IntText(Arg::Int(a.i()), sp);
    case K::kBytes: {
      if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') return StringText(a.s(), sp);
      std::string out = "[";
      Spec e = sp;
      if (verb == 'v') e.verb = 'd';
      for (size_t i = 0; i < a.s().size(); ++i) {
        if (i) out += ' ';
        out += IntText(Arg::Uint(static_cast<unsigned char>(a.s()[i]), 8), Spec{.verb = e.verb});
      }
      return out + "]";
    }
    case K::kList: {
      std::string out = "[";
      for (size_t i = 0; i < a.items().size(); ++i) {
        if (i) out += ' ';
        out += FormatValue(a.items()[i], sp, false);
      }
      return out + "]";
    }
    case K::kMap: {
      auto entries = a.entries();
      std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
        const Arg& p = x.first;
        const Arg& q = y.first;
        if (p.kind() == Arg::Kind::kInt && q.kind() == Arg::Kind::kInt) return p.i() < q.i();
        if (p.kind() == Arg::Kind::kUint && q.kind() == Arg::Kind::kUint) return p.u() < q.u();
        if (p.kind() == Arg::Kind::kFloat && q.kind() == Arg::Kind::kFloat) return p.f() < q.f();
        return p.s() < q.s();
      });
      std::string out = "map[";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ' ';
        out += FormatValue(entries[i].first, sp, false);
        out += ':';
        out += FormatValue(entries[i].second, sp, false);
      }
      return out + "]";
    }
  }
  return "";
}

bool IsNumeric(const Arg& a) {
  return a.kind() == Arg::Kind::kInt || a.kind() == Arg::Kind::kUint || a.kind() == Arg::Kind::kFloat;
}

}  // namespace

std::string SprintfArgs(std::string_view f, const std::vector<Arg>& args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  const size_t n = f.size();
  while (i < n) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < n; ++i) {
      char c = f[i];
      if (c == '+') sp.plus = true;
      else if (c == '-') { sp.minus = true; sp.zero = false; }
      else if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = !sp.minus;
      else if (c == ' ') sp.space = true;
      else break;
    }
    auto readNum = [&](int& dst) {
      if (i < n && f[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind() == Arg::Kind::kInt) {
          dst = static_cast<int>(args[argi].i());
          if (dst < 0) { sp.minus = true; dst = -dst; }
        } else {
          out += "%!(BADWIDTH)";
        }
        ++argi;
        return;
      }
      int v = 0;
      bool any = false;
      while (i < n && f[i] >= '0' && f[i] <= '9') {
        v = v * 10 + (f[i] - '0');
        if (v > 1000000) v = 1000000;
        ++i;
        any = true;
      }
      if (any) dst = v;
    };
    readNum(sp.width);
    if (i < n && f[i] == '.') {
      ++i;
      sp.prec = 0;
      readNum(sp.prec);
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    // Verbs are runes; the agent's formats use ASCII verbs only.
    char verb = f[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    sp.verb = verb;
    if (verb == 'v' && sp.sharp && a.kind() == Arg::Kind::kString) {
      out += Pad(sp, Quote(a.s()), false);
      continue;
    }
    std::string s = FormatValue(a, sp, true);
    out += Pad(sp, std::move(s), IsNumeric(a));
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (args[k].kind() == Arg::Kind::kNil) {
        out += "<nil>";
        continue;
      }
      out += args[k].type();
      out += '=';
      Spec v;
      out += FormatValue(args[k], v, true);
    }
    out += ')';
  }
  return out;
}

std::string SprintArgs(const std::vector<Arg>& args) {
  std::string out;
  Spec v;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0 && !args[k].is_stringish() && !args[k - 1].is_stringish()) out += ' ';
    out += FormatValue(args[k], v, true);
  }
  return out;
}

std::string SprintlnArgs(const std::vector<Arg>& args) {
  std::string out;
  Spec v;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ' ';
    out += FormatValue(args[k], v, true);
  }
  out += '\n';
  return out;
}

}  // namespace qx::gofmt
