// The Cassandra query event behind query::QueryEvent, the decoder's settings
// and the duration rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "agents/proto/tcp/sniffer/reader/tcp_reader.h"
#include "core/digest/digest.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/clock.h"

namespace qx::cassa {

// Decoder settings, fixed by program entry before the capture starts and
// shared read-only by every connection.
struct Settings {
  // Events whose duration is strictly above this are slow (slow-query-time).
  rt::Duration SlowQueryDuration = std::chrono::milliseconds(100);
  // Whether QUERY and PREPARE events carry the query text.
  bool CaptureQueryFulltext = false;
  // Digest flags for every QUERY and PREPARE text (0x800 to capture comments);
  // the Cassandra dialect bit is always added.
  digest::SqlDigestFlags BaseDigestFlags = 0;
  // The comment-only sample-text rule, applied to every kept query text with
  // the comments the digester found (program entry sets the analytics' rule).
  // Empty: texts stay as received.
  std::function<void(std::string& text, const std::optional<std::string>& comments)> ApplyCommentsToSample;
};

// Shortest and longest durations an event can have. A request without
// response data, or one answered more than kMaxDuration later, gets
// kMinDuration.
inline constexpr rt::Duration kMinDuration = std::chrono::microseconds(1);
inline constexpr rt::Duration kMaxDuration = std::chrono::seconds(1);

// The response time minus the request time when neither is the zero time and
// the difference lies in [kMinDuration, kMaxDuration]; kMinDuration otherwise.
inline rt::Duration calcDuration(sniffer::CaptureTime req, sniffer::CaptureTime rsp) {
  if (sniffer::IsZeroTime(req) || sniffer::IsZeroTime(rsp)) return kMinDuration;
  rt::Duration d = std::chrono::duration_cast<rt::Duration>(rsp - req);
  if (d < kMinDuration || d > kMaxDuration) return kMinDuration;
  return d;
}

// Texts that events share instead of each holding a copy: immutable once
// made, freed with the last event or holder that refers to them.
struct ConnectionTexts {
  std::string origin;  // client endpoint
  std::string user;    // authenticated user, or empty
};
struct StatementTexts {  // a prepared statement's, as an EXECUTE reports it
  uint64_t queryID = 0;
  std::string verb;
  std::string db;
};

// The actions of events, as Action() reads them. Never destroyed: events may
// be read while the process exits.
enum class EventAction : uint8_t { kNone, kQuery, kPrepare, kExecute };
namespace detail {
extern const std::string* const kActionNames;  // indexed by EventAction
}  // namespace detail
inline const std::string& ActionName(EventAction a) { return detail::kActionNames[static_cast<size_t>(a)]; }

// Everything an event holds.
struct QueryEventFields {
  uint64_t query = 0;     // query id of the digest
  std::shared_ptr<const ConnectionTexts> conn;  // origin and user; none: both empty
  std::string db;         // keyspace, unless stmt gives it
  EventAction action = EventAction::kNone;  // "query", "prepare", "execute"
  std::string verb;       // unless stmt gives it
  std::shared_ptr<const StatementTexts> stmt;  // when set: the verb and keyspace
  std::string text;       // query text when captured, else empty
  std::string digest;
  std::string errcode;    // decimal ERROR code, or empty
  rt::WallTime timestamp{};
  rt::Duration duration{};
  std::vector<digest::Tag> tags;
  uint64_t rowCount = 0;
  uint32_t warnings = 0;
  bool blacklist = false;  // never set
  bool truncated = false;
};

// Immutable once handed out. Events made by the decoder come from a pool
// (event_pool.h) and are filled in place before they are handed out; handing
// out (Seal) sets what query::QueryEvent's accessors read from the fields.
class QueryEvent final : public query::QueryEvent {
 public:
  QueryEvent(QueryEventFields f, rt::Duration slowQueryDuration) : f_(std::move(f)) {
    digest_ = &f_.digest;
    error_ = &f_.errcode;
    text_ = &f_.text;
    tags_ = &f_.tags;
    Seal(slowQueryDuration);
  }
  QueryEvent(const QueryEvent&) = delete;
  QueryEvent& operator=(const QueryEvent&) = delete;

  const QueryEventFields& fields() const { return f_; }
  // The event with its field names, for debug lines (%#v); the query text
  // with the passwords of credential statements masked.
  gofmt::Arg GoArg() const;

 private:
  friend class EventPool;

  // Sets what the accessors read from the fields, once they are filled; the
  // slow-query flag compares the duration with slowAbove. The digest, error, text
  // and tags are read where they are (set once, in the constructor); the
  // application name and connection id stay empty.
  void Seal(rt::Duration slowAbove) {
    id = f_.query;
    timestamp = f_.timestamp;
    duration = f_.duration;
    rows = f_.rowCount;
    warnings = f_.warnings;
    blacklisted = f_.blacklist;
    truncated = f_.truncated;
    slow = f_.duration > slowAbove;
    action_ = &ActionName(f_.action);
    if (const StatementTexts* st = f_.stmt.get()) {
      db_ = &st->db;
      verb_ = &st->verb;
    } else {
      db_ = &f_.db;
      verb_ = &f_.verb;
    }
    if (const ConnectionTexts* c = f_.conn.get()) {
      origin_ = &c->origin;
      user_ = &c->user;
    } else {
      origin_ = &NoText();
      user_ = &NoText();
    }
  }

  QueryEventFields f_;
  void* slot_ = nullptr;  // the pool's slot that holds this event, when pooled
};

}  // namespace qx::cassa
