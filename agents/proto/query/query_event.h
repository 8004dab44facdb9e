// The query event: one QUERY, PREPARE or EXECUTE of a Cassandra client with
// how it ended. The protocol decoder produces events; the analytics read them
// only through this interface. An event is immutable once built, so any number
// of consumers may read it at the same time; reading it calls nothing.
//
// Events travel as std::shared_ptr<const QueryEvent> (QueryEventPtr): the
// fan-out hands the same event to several consumers without copying it, and
// the last reader frees it. The query-event queue is a QueryEventChan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/digest/digest.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"

namespace qx::query {

// The accessors are plain reads of what the maker of the event set before it
// handed the event out: texts by address (they live in the event or in
// something it holds), numbers and flags by value. Only the destructor is
// virtual.
class QueryEvent {
 public:
  virtual ~QueryEvent() = default;

  const std::string& Action() const { return *action_; }  // "query", "prepare" or "execute"
  uint64_t AffectedRows() const { return rows; }           // rows_count of a Rows result
  const std::string& ApplicationName() const { return *app_; }
  bool BadIndexFlag() const { return badIndex; }
  const std::string& ConnectionId() const { return *connId_; }
  const std::string& Database() const { return *db_; }   // keyspace
  const std::string& Digest() const { return *digest_; }  // normalised query text
  bool DigestIsTruncated() const { return truncated; }
  rt::Duration Duration() const { return duration; }
  const std::string& Error() const { return *error_; }  // decimal error code, or empty
  bool IsBlacklisted() const { return blacklisted; }
  bool IsCursorOp() const { return cursor; }
  bool NoIndexFlag() const { return noIndex; }
  const std::string& Origin() const { return *origin_; }  // client endpoint
  uint64_t QueryID() const { return id; }
  bool SlowQueryFlag() const { return slow; }
  const std::vector<digest::Tag>& Tags() const { return *tags_; }
  const std::string& Text() const { return *text_; }
  bool TextIsEmpty() const { return text_->empty(); }
  rt::WallTime Timestamp() const { return timestamp; }  // capture time of the request
  const std::string& User() const { return *user_; }
  const std::string& Verb() const { return *verb_; }
  uint32_t Warnings() const { return warnings; }

 protected:
  QueryEvent() = default;
  // A copy reads the texts of the original: a maker that copies events points
  // the copy at its own texts.
  QueryEvent(const QueryEvent&) = default;
  QueryEvent& operator=(const QueryEvent&) = default;

  // An empty text and an empty tag list, never destroyed (events may be read
  // while the process exits).
  static const std::string& NoText() {
    static const auto* s = new std::string();
    return *s;
  }
  static const std::vector<digest::Tag>& NoTags() {
    static const auto* t = new std::vector<digest::Tag>();
    return *t;
  }

  // What the accessors read; the maker of the event sets them before it hands
  // the event out, and never after. The numbers first: every consumer reads
  // them.
  uint64_t id = 0;    // QueryID
  rt::WallTime timestamp{};
  rt::Duration duration{};
  uint64_t rows = 0;  // AffectedRows
  uint32_t warnings = 0;
  bool blacklisted = false;
  bool truncated = false;
  bool slow = false;  // SlowQueryFlag
  bool badIndex = false;
  bool noIndex = false;
  bool cursor = false;
  const std::string* action_ = &NoText();
  const std::string* digest_ = &NoText();
  const std::string* db_ = &NoText();
  const std::string* verb_ = &NoText();
  const std::string* origin_ = &NoText();
  const std::string* user_ = &NoText();
  const std::string* error_ = &NoText();
  const std::string* text_ = &NoText();
  const std::vector<digest::Tag>* tags_ = &NoTags();
  const std::string* app_ = &NoText();
  const std::string* connId_ = &NoText();
};

using QueryEventPtr = std::shared_ptr<const QueryEvent>;

// The query-event queue: bounded, shared by every connection of the process,
// written with a blocking send. A send after close drops the event.
using QueryEventChan = rt::Chan<QueryEventPtr>;

// Capacity of the process-wide query-event queue.
inline constexpr size_t kQueryEventQueueSize = 1024;

// Where a decoder hands its batches of events. Deliver runs on the task that
// made the events, so that whatever works on them there does so while they
// are in that task's caches. It answers how many events were taken (none
// once the sink is closed: they are dropped) and empties the batch. With
// `wait` off it never waits for another task (a task that ends hands on
// what it can at once).
class QueryEventSink {
 public:
  virtual ~QueryEventSink() = default;
  virtual size_t Deliver(std::vector<QueryEventPtr>& batch, bool wait) = 0;
};

// A sink that queues the events for a task that reads the queue: a blocking
// send, or with `wait` off what fits.
class ChanSink final : public QueryEventSink {
 public:
  explicit ChanSink(std::shared_ptr<QueryEventChan> ch) : ch_(std::move(ch)) {}
  size_t Deliver(std::vector<QueryEventPtr>& batch, bool wait) override {
    return wait ? ch_->send_many(batch) : ch_->try_send_many(batch);
  }

 private:
  std::shared_ptr<QueryEventChan> ch_;
};

// The bytes of an event, from its address on, that its consumers read.
inline constexpr size_t kEventReadBytes = 448;
// How far ahead in a batch a consumer asks for the events it will read.
inline constexpr size_t kEventPrefetchAhead = 4;

// Asks for the memory of an event another task built, ahead of reading it,
// so that a task going through a batch of events does not stall on each in
// turn: the event's first kEventReadBytes and the cache line in front of it,
// where the decoder's pool keeps the shared count that every copy and release
// of the pointer writes. A hint only: it never faults and changes nothing.
// Always inlined: the compiler sees no effect in a prefetch and would drop
// the call of a function made of nothing else.
[[gnu::always_inline]] inline void PrefetchEvent(const QueryEvent* e) {
  if (e == nullptr) return;
  const char* p = reinterpret_cast<const char*>(e);
  __builtin_prefetch(p - 64, 1);
  for (size_t off = 0; off < kEventReadBytes; off += 64) __builtin_prefetch(p + off, 0);
}

// PrefetchEvent for the event kEventPrefetchAhead places after index i of
// batch, if there is one.
[[gnu::always_inline]] inline void PrefetchAhead(const std::vector<QueryEventPtr>& batch, size_t i) {
  if (i + kEventPrefetchAhead < batch.size()) PrefetchEvent(batch[i + kEventPrefetchAhead].get());
}

}  // namespace qx::query
