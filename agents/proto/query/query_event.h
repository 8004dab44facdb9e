// The query event: one QUERY, PREPARE or EXECUTE of a Cassandra client with
// how it ended. The protocol decoder produces events; the analytics read them
// only through this interface. An event is immutable once built, so any number
// of consumers may read it at the same time.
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

class QueryEvent {
 public:
  virtual ~QueryEvent() = default;

  virtual const std::string& Action() const = 0;           // "query", "prepare" or "execute"
  virtual uint64_t AffectedRows() const = 0;               // rows_count of a Rows result
  virtual const std::string& ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual const std::string& ConnectionId() const = 0;
  virtual const std::string& Database() const = 0;         // keyspace
  virtual const std::string& Digest() const = 0;           // normalised query text
  virtual bool DigestIsTruncated() const = 0;
  virtual rt::Duration Duration() const = 0;
  virtual const std::string& Error() const = 0;            // decimal error code, or empty
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual const std::string& Origin() const = 0;           // client endpoint
  virtual uint64_t QueryID() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual const std::vector<digest::Tag>& Tags() const = 0;
  virtual const std::string& Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual rt::WallTime Timestamp() const = 0;              // capture time of the request
  virtual const std::string& User() const = 0;
  virtual const std::string& Verb() const = 0;
  virtual uint32_t Warnings() const = 0;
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
inline constexpr size_t kEventReadBytes = 384;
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
