/*
 * Derives an event's duration from its request and response capture times, and renders an event in
 * Go syntax for the DEBUG log.
 */
#include "agents/proto/cassa/query_event.h"

#include "core/gofmt/gofmt.h"

namespace qx::cassa {

rt::Duration calcDuration(sniffer::CaptureTime req, sniffer::CaptureTime rsp) {
  // A missing capture time on either side gives kMinDuration, not an error.
  if (sniffer::IsZeroTime(req) || sniffer::IsZeroTime(rsp)) return kMinDuration;
  rt::Duration d = std::chrono::duration_cast<rt::Duration>(rsp - req);
  // Values outside the range, including a negative one when the response was captured before the
  // request, also fall back to kMinDuration.
  if (d < kMinDuration || d > kMaxDuration) return kMinDuration;
  return d;
}

std::string QueryEvent::GoString() const {
  std::string tags = "[]digest.Tag{";
  for (size_t i = 0; i < f_.tags.size(); ++i) {
    if (i) tags += ", ";
    tags += gofmt::Sprintf("digest.Tag{Name:%#v, Value:%#v}", f_.tags[i].Name, f_.tags[i].Value);
  }
  tags += "}";
  // The timestamp is printed as nanoseconds since the epoch, and the tags are built above as a Go
  // slice literal.
  int64_t ts = std::chrono::duration_cast<std::chrono::nanoseconds>(f_.timestamp.time_since_epoch()).count();
  return gofmt::Sprintf(
      "&cassa.QueryEvent{query:0x%x, origin:%#v, user:%#v, db:%#v, action:%#v, verb:%#v, text:%#v, "
      "digest:%#v, errcode:%#v, timestamp:%d, duration:%d, tags:%s, rowCount:0x%x, warnings:0x%x, "
      "blacklist:%t, truncated:%t}",
      f_.query, f_.origin, f_.user, f_.db, f_.action, f_.verb, f_.text, f_.digest, f_.errcode, ts,
      static_cast<int64_t>(f_.duration.count()), tags, f_.rowCount, f_.warnings, f_.blacklist, f_.truncated);
}

}  // namespace qx::cassa
