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
// (event_pool.h) and are filled in place before they are handed out.
class QueryEvent final : public query::QueryEvent {
 public:
  QueryEvent(QueryEventFields f, rt::Duration slowQueryDuration)
      : f_(std::move(f)), slow_(slowQueryDuration) {}
  QueryEvent(const QueryEvent&) = delete;
  QueryEvent& operator=(const QueryEvent&) = delete;

  const std::string& Action() const override { return ActionName(f_.action); }
  uint64_t AffectedRows() const override { return f_.rowCount; }
  const std::string& ApplicationName() const override { return empty_; }
  bool BadIndexFlag() const override { return false; }
  const std::string& ConnectionId() const override { return empty_; }
  const std::string& Database() const override { return f_.stmt ? f_.stmt->db : f_.db; }
  const std::string& Digest() const override { return f_.digest; }
  bool DigestIsTruncated() const override { return f_.truncated; }
  rt::Duration Duration() const override { return f_.duration; }
  const std::string& Error() const override { return f_.errcode; }
  bool IsBlacklisted() const override { return f_.blacklist; }
  bool IsCursorOp() const override { return false; }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return f_.conn ? f_.conn->origin : empty_; }
  uint64_t QueryID() const override { return f_.query; }
  bool SlowQueryFlag() const override { return f_.duration > slow_; }
  const std::vector<digest::Tag>& Tags() const override { return f_.tags; }
  const std::string& Text() const override { return f_.text; }
  bool TextIsEmpty() const override { return f_.text.empty(); }
  rt::WallTime Timestamp() const override { return f_.timestamp; }
  const std::string& User() const override { return f_.conn ? f_.conn->user : empty_; }
  const std::string& Verb() const override { return f_.stmt ? f_.stmt->verb : f_.verb; }
  uint32_t Warnings() const override { return f_.warnings; }

  const QueryEventFields& fields() const { return f_; }
  // The event with its field names, for debug lines (%#v); the query text
  // with the passwords of credential statements masked.
  gofmt::Arg GoArg() const;

 private:
  friend class EventPool;
  static inline const std::string empty_;
  QueryEventFields f_;
  rt::Duration slow_;
  void* slot_ = nullptr;  // the pool's slot that holds this event, when pooled
};

}  // namespace qx::cassa
