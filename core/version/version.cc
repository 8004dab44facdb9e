/*
 * Parses version text into a Version kept in canonical "a.b.c" form, either strictly or from a
 * kernel-style release, and orders versions. Both parsers split on "." and pass each part to
 * ParsePart; NewGeneric builds canonical text and hands it to Set. Padded parses the stored text
 * again, and Compare relies on every part fitting in four digits so that the padded strings sort
 * in numeric order.
 */
#include "core/version/version.h"

#include <cstdio>
#include <vector>

#include "core/strs/strs.h"

namespace qx::version {
namespace {

constexpr int kMaxPart = 9999;

rt::Error InvalidError(std::string_view text) {
  return rt::Error::New("invalid version string '" + std::string(text) + "'");
}

// A decimal number from 0 to 9999: digits only, or with an optional sign.
std::optional<int> ParsePart(std::string_view s, bool allow_sign) {
  bool negative = false;
  if (allow_sign && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > kMaxPart) return std::nullopt;  // also keeps v from overflowing
  }
  // When a sign is allowed, only "-0" gets through: "-0.4.1" parses, but "4.-1.0" does not.
  if (negative && v != 0) return std::nullopt;
  return v;
}

std::string Canonical(int a, int b, int c) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

// Parts of a canonical text.
bool Parts(const std::string& text, int out[3]) {
  std::vector<std::string_view> p = strs::Split(text, ".");
  if (p.size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    auto v = ParsePart(p[static_cast<size_t>(i)], false);
    if (!v) return false;
    out[i] = *v;
  }
  return true;
}

}  // namespace

rt::Error Version::Set(std::string_view text) {
  std::vector<std::string_view> p = strs::Split(text, ".");
  if (p.size() != 3) return InvalidError(text);
  int v[3];
  for (int i = 0; i < 3; ++i) {
    auto part = ParsePart(p[static_cast<size_t>(i)], false);
    if (!part) return InvalidError(text);
    v[i] = *part;
  }
  // Leading zeros are dropped here, so "0004.04.4" is stored as "4.4.4".
  text_ = Canonical(v[0], v[1], v[2]);
  return {};
}

std::string Version::Padded(int width) const {
  if (width < 1) width = 4;
  int v[3] = {0, 0, 0};
  Parts(text_, v);  // an empty (default) version pads as 0.0.0
  std::string out;
  for (int i = 0; i < 3; ++i) {
    std::string d = std::to_string(v[i]);
    // Wider numbers are not cut, so Padded(2) on 1234 stays "1234".
    if (static_cast<int>(d.size()) < width) d.insert(0, static_cast<size_t>(width) - d.size(), '0');
    if (i > 0) out += '.';
    out += d;
  }
  return out;
}

rt::Result<Version> New(std::string_view text) {
  Version v;
  if (rt::Error e = v.Set(text)) return e;
  return v;
}

rt::Result<Version> NewGeneric(std::string_view text) {
  std::vector<std::string_view> p = strs::Split(text, ".");
  auto fail = [&]() -> rt::Result<Version> { return InvalidError(text); };
  if (p.size() < 2) return fail();
  // Parts past the third are dropped, so "5.15.0.1.2" becomes "5.15.0".
  if (p.size() > 3) p.resize(3);
  std::string_view& last = p.back();
  size_t digits = 0;
  while (digits < last.size() && last[digits] >= '0' && last[digits] <= '9') ++digits;
  // Cuts the last part at its first non-digit: "0-21-generic" becomes "0", while "rc1" becomes
  // empty and is then refused.
  last = last.substr(0, digits);
  int v[3] = {0, 0, 0};
  for (size_t i = 0; i < p.size(); ++i) {
    auto part = ParsePart(p[i], true);
    if (!part) return fail();
    v[i] = *part;
  }
  Version out;
  // Canonical text built from in-range parts meets Set's rules, so its result is not checked.
  out.Set(Canonical(v[0], v[1], v[2]));
  return out;
}

int Compare(const Version& a, const Version& b) {
  // Width 4 holds any part up to 9999, so "0003.0010.0000" sorts after "0003.0009.0000", just as
  // 3.10.0 comes after 3.9.0.
  const int c = a.Padded().compare(b.Padded());
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

}  // namespace qx::version
