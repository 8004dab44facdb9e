#include "core/timefmt/timefmt.h"

#include <ctime>

namespace qx::timefmt {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void AppendInt(std::string& out, long v, int width, char pad = '0') {
  char buf[24];
  int n = 0;
  unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out += '-';
  for (int i = n; i < width; ++i) out += pad;
  while (n > 0) out += buf[--n];
}

// The length of a fraction element (".000", ".999") at the front of s, or 0.
size_t FractionLen(std::string_view s) {
  if (s.size() < 2 || s[0] != '.' || (s[1] != '0' && s[1] != '9')) return 0;
  size_t n = 1;
  while (n < s.size() && s[n] == s[1]) ++n;
  // As in Go, a run followed by another digit is not a fraction.
  if (n < s.size() && s[n] >= '0' && s[n] <= '9') return 0;
  return n;
}

// t broken down in the zone, and its nanoseconds within the second (*frac).
struct tm breakDown(Time t, Zone zone, long* frac) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ns_total / 1000000000);
  *frac = static_cast<long>(ns_total % 1000000000);
  if (*frac < 0) {  // before the epoch: the fraction counts up from the second before
    *frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  if (zone == Zone::kUTC) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  return tm;
}

// The zone's offset from UTC as -0700.
void appendOffset(std::string& out, const struct tm& tm, Zone zone) {
  const long off = zone == Zone::kUTC ? 0 : tm.tm_gmtoff;
  const long mins = (off < 0 ? -off : off) / 60;
  out += off < 0 ? '-' : '+';
  AppendInt(out, mins / 60, 2);
  AppendInt(out, mins % 60, 2);
}

// A fraction element (".000", ".999": its FractionLen bytes): as many digits
// of the nanoseconds as the element has, without trailing zeros for ".9".
void appendFraction(std::string& out, long frac, std::string_view element) {
  const size_t digits = element.size() - 1;
  std::string f;
  AppendInt(f, frac, 9);
  f.resize(digits < 9 ? digits : 9);
  if (element[1] == '9') {
    while (!f.empty() && f.back() == '0') f.pop_back();
    if (!f.empty()) out += '.' + f;
  } else {
    out += '.' + f;
  }
}

}  // namespace

std::string Format(Time t, std::string_view layout, Zone zone) {
  long frac = 0;
  const struct tm tm = breakDown(t, zone, &frac);
  std::string out;
  out.reserve(layout.size() + 16);
  while (!layout.empty()) {
    const auto take = [&](std::string_view element) {
      if (!layout.starts_with(element)) return false;
      layout.remove_prefix(element.size());
      return true;
    };
    if (take("2006")) {
      AppendInt(out, tm.tm_year + 1900L, 4);
    } else if (take("Jan")) {
      out += kMonths[tm.tm_mon % 12];
    } else if (take("01")) {
      AppendInt(out, tm.tm_mon + 1, 2);
    } else if (take("02")) {
      AppendInt(out, tm.tm_mday, 2);
    } else if (take("_2")) {
      AppendInt(out, tm.tm_mday, 2, ' ');
    } else if (take("15")) {
      AppendInt(out, tm.tm_hour, 2);
    } else if (take("04")) {
      AppendInt(out, tm.tm_min, 2);
    } else if (take("05")) {
      AppendInt(out, tm.tm_sec, 2);
    } else if (take("-0700")) {
      appendOffset(out, tm, zone);
    } else if (take("MST")) {
      out += zone == Zone::kUTC || tm.tm_zone == nullptr ? "UTC" : tm.tm_zone;
    } else if (const size_t n = FractionLen(layout); n != 0) {
      appendFraction(out, frac, layout.substr(0, n));
      layout.remove_prefix(n);
    } else {
      out += layout.front();
      layout.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace qx::timefmt
