// Dates and times as text: the one formatter of the agent's log headers,
// syslog records, backup names, profiles and the CSV query log. Layouts are
// written the way Go writes them, as the reference time
// "Mon Jan 2 15:04:05 MST 2006" laid out as wanted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qx::timefmt {

using Time = std::chrono::system_clock::time_point;

enum class Zone {
  kLocal,  // the process's time zone (TZ)
  kUTC,
};

// t laid out by `layout`. The elements understood are "2006" (year), "01"
// and "Jan" (month), "02" and "_2" (day, zero- or space-padded), "15", "04"
// and "05" (hour, minute, second), a dot followed by 0s (that many digits
// of the second's fraction) or 9s (the same without trailing zeros; nothing,
// dot included, when the fraction is zero), "-0700" (the zone's offset) and
// "MST" (its abbreviation). Everything else is copied as it is.
std::string Format(Time t, std::string_view layout, Zone zone);

// Go's time.Time.String (without the monotonic reading).
inline constexpr std::string_view kGoString = "2006-01-02 15:04:05.999999999 -0700 MST";
// The date and time heading a log line: "2006/01/02 15:04:05".
inline constexpr std::string_view kLogDate = "2006/01/02";
inline constexpr std::string_view kLogTime = "15:04:05";
// The stamp of a syslog record (RFC 3164): "Jan  2 15:04:05".
inline constexpr std::string_view kSyslogStamp = "Jan _2 15:04:05";
// RFC 3339 in UTC, whole seconds: "2006-01-02T15:04:05Z".
inline constexpr std::string_view kRFC3339UTC = "2006-01-02T15:04:05Z";

}  // namespace qx::timefmt
