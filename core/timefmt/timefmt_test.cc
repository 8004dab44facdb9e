/*
 * Runs Format over tables of instants, layouts, process time-zone strings and Zone choices. Check
 * holds a ScopedTZ built from the case's zone string for the length of the call. kLocal cases
 * follow that rule, while kUTC cases must come out the same whatever it is.
 */
#include "core/timefmt/timefmt.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_tz.h"

namespace qx::timefmt {
namespace {

using testsupport::ScopedTZ;

// Builds an instant from seconds plus nanoseconds; a negative s with a positive ns lands inside
// the second before the epoch, so At(-1, 250000000) is 0.75 s before it.
Time At(int64_t s, int64_t ns = 0) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(s) + std::chrono::nanoseconds(ns)));
}

struct Case {
  const char* tz;
  Time t;
  std::string_view layout;
  Zone zone;
  std::string want;
};

void Check(const Case& c) {
  ScopedTZ tz(c.tz);
  EXPECT_EQ(Format(c.t, c.layout, c.zone), c.want) << c.tz << " " << c.layout;
}

// Go's time.Time.String, the time column of the CSV query log.
TEST(Format, GoStringInTheLocalZone) {
  // The .999999999 element trims trailing zeros, so 123456000 ns prints .123456 and 0 ns prints
  // neither fraction nor dot. The At(-1, 250000000) case shows the fraction counting up from
  // 23:59:59. "<+0530>-5:30" is a POSIX rule whose negated offset means +05:30, with the
  // abbreviation +0530.
  const Case cases[] = {
      {"UTC", At(1488449045, 123456000), kGoString, Zone::kLocal, "2017-03-02 10:04:05.123456 +0000 UTC"},
      {"UTC", At(1488449045), kGoString, Zone::kLocal, "2017-03-02 10:04:05 +0000 UTC"},
      {"UTC", At(1488449045, 100), kGoString, Zone::kLocal, "2017-03-02 10:04:05.0000001 +0000 UTC"},
      {"UTC", At(1488449045, 999999999), kGoString, Zone::kLocal, "2017-03-02 10:04:05.999999999 +0000 UTC"},
      {"UTC", At(0), kGoString, Zone::kLocal, "1970-01-01 00:00:00 +0000 UTC"},
      {"UTC", At(-1, 250000000), kGoString, Zone::kLocal, "1969-12-31 23:59:59.25 +0000 UTC"},
      {"EST5EDT,M3.2.0,M11.1.0", At(1488449045, 500000000), kGoString, Zone::kLocal,
       "2017-03-02 05:04:05.5 -0500 EST"},
      {"EST5EDT,M3.2.0,M11.1.0", At(1499000000), kGoString, Zone::kLocal, "2017-07-02 08:53:20 -0400 EDT"},
      {"<+0530>-5:30", At(1488449045), kGoString, Zone::kLocal, "2017-03-02 15:34:05 +0530 +0530"},
      // UTC whatever the process's zone.
      {"EST5EDT,M3.2.0,M11.1.0", At(1488449045), kGoString, Zone::kUTC, "2017-03-02 10:04:05 +0000 UTC"},
  };
  for (const auto& c : cases) Check(c);
}

// The other layouts the agent writes.
TEST(Format, LogSyslogBackupAndProfileStamps) {
  // XST-5:30 lies 05:30 east of UTC: 1699000000 is 08:26:40 UTC and 13:56:40 local, and "_2" pads
  // day 3 with a space. 1699920780 is 00:13 UTC on 14 November but 05:43 local, so the kUTC stamp
  // ignores the zone. The RFC 3339 stamp drops the 999 ms because its layout has no fraction
  // element.
  const Case cases[] = {
      {"XST-5:30", At(1699000000), kLogDate, Zone::kLocal, "2023/11/03"},
      {"XST-5:30", At(1699000000), kLogTime, Zone::kLocal, "13:56:40"},
      {"XST-5:30", At(1699000000), kSyslogStamp, Zone::kLocal, "Nov  3 13:56:40"},
      {"XST-5:30", At(1700000000), kSyslogStamp, Zone::kLocal, "Nov 15 03:43:20"},
      {"XST-5:30", At(1699920780), "20060102.1504", Zone::kUTC, "20231114.0013"},
      {"UTC", At(1704067199), "20060102.1504", Zone::kUTC, "20231231.2359"},
      {"XST-5:30", At(1699000000, 999000000), kRFC3339UTC, Zone::kUTC, "2023-11-03T08:26:40Z"},
  };
  for (const auto& c : cases) Check(c);
}

// Fractions of fixed and trimmed width; what is not an element is copied.
TEST(Format, FractionsAndLiterals) {
  // ".000" keeps trailing zeros and ".9" drops them, taking the dot too when the fraction is 0. In
  // "x.09" the run of 0 is followed by a 9, so it is copied as literal text. A lone 2, 1, T, Z or
  // Mon is not an element either.
  const Case cases[] = {
      {"UTC", At(5, 120000000), "05.000", Zone::kUTC, "05.120"},
      {"UTC", At(5, 120000000), "05.999", Zone::kUTC, "05.12"},
      {"UTC", At(5), "05.000", Zone::kUTC, "05.000"},
      {"UTC", At(5), "05.9", Zone::kUTC, "05"},
      {"UTC", At(5, 987654321), "05.000000000", Zone::kUTC, "05.987654321"},
      {"UTC", At(5), "x.09 at 15h", Zone::kUTC, "x.09 at 00h"},  // ".09" is no fraction
      {"UTC", At(5), "Z T 7 2 1 Mon", Zone::kUTC, "Z T 7 2 1 Mon"},
      {"UTC", At(5), "", Zone::kUTC, ""},
  };
  for (const auto& c : cases) Check(c);
}

}  // namespace
}  // namespace qx::timefmt
