// The Cassandra handler of one client connection: cuts frames out of the
// stored request and response bytes, pairs requests with responses by stream
// id, follows the session's user and keyspace, and puts one query event per
// QUERY, PREPARE and EXECUTE on the query-event queue.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/cassa/cql_query_event.h"
#include "agents/proto/cassa/event_stage.h"
#include "agents/proto/cassa/frame.h"
#include "agents/proto/cassa/handlers.h"
#include "agents/proto/cassa/prepared_stmts.h"
#include "agents/proto/cassa/stream_table.h"
#include "agents/proto/query/query_event.h"
#include "agents/proto/tcp/sniffer/reader/tcp_connection_handler.h"

namespace qx::cassa {

// Most bytes that the pending requests of one connection may hold (query
// texts plus a fixed charge per entry), and of all connections of the
// process. A request that would go beyond the connection's budget first
// flushes every pending request of the connection, which is then reported
// without its response, as at the end of a flush; one that would go beyond
// the process's first reports the connection's own pending requests, oldest
// first. A request that still does not fit, or that alone is larger than a
// connection's budget, is never kept: it is reported at once, without its
// response. A capture that sees only requests cannot grow memory without
// bound, and hostile traffic cannot claim more than the process's budget.
inline constexpr size_t kPendingBudgetBytes = 2 << 20;
inline constexpr size_t kProcessPendingBudgetBytes = 32 << 20;
inline constexpr size_t kPendingEntryCharge = 128;

// Bytes the pending requests of all connections hold now.
size_t ProcessPendingBytes();

// Everything a connection shares with the others: where its query events go,
// the settings and the prepared-statement registry.
struct Shared {
  std::shared_ptr<query::QueryEventSink> Events;
  Settings settings;
  PreparedStmtRegistry* registry = &preparedStmts();
  // Set (by the sniffer, through the factory) when the handlers run on
  // several tasks at once: an EXECUTE then waits for a PREPARE answered
  // earlier in capture time on another connection that its task has not
  // handled yet, as far as this says every task has got.
  mutable std::atomic<sniffer::CaptureProgress> progress{nullptr};
};

struct StatementCopy;

class CassaConnectionState final : public sniffer::TcpConnectionHandler {
 public:
  explicit CassaConnectionState(std::shared_ptr<const Shared> shared);
  ~CassaConnectionState() override;

  // A new conversation, or the connection's end: frames start afresh.
  void OnClear() override {
    reqLost_.Reset();
    rspLost_.Reset();
  }
  void OnConninfo(const common::MetricAgentData*) override {}
  bool OnRequest(sniffer::CaptureTime t, sniffer::TcpReader* reader) override;
  void OnReset() override {}
  bool OnResponse(sniffer::CaptureTime t, sniffer::TcpReader* reader) override;
  // The task that runs the connection now: its events go to that task's
  // stage (the factory makes an EventStage for each task).
  void OnTask(sniffer::HandlerTask* task) override { stage_ = dynamic_cast<EventStage*>(task); }

  // Connection values that handlers read and change. The origin and user
  // are shared with the events, which hold them without a copy.
  const std::string& origin() const { return texts_->origin; }
  const std::string& user() const { return texts_->user; }
  void setOrigin(std::string_view origin) { texts_ = makeTexts(origin, texts_->user); }
  void setUser(std::string_view user) { texts_ = makeTexts(texts_->origin, user); }
  const std::shared_ptr<const ConnectionTexts>& texts() const { return texts_; }
  std::string db;
  const Settings& settings() const { return shared_->settings; }
  PreparedStmtRegistry& registry() const { return *shared_->registry; }
  // The registry's entry of a prepared id through the connection's copy of
  // the last one it looked up (a connection mostly executes the same few
  // statements): calls f(const prepStmt&), false when id is not registered.
  template <class F>
  bool statement(std::string_view id, F&& f) const;
  const std::shared_ptr<const Shared>& shared() const { return shared_; }
  // Whether handlers of other connections run on other tasks at once.
  bool concurrent() const { return shared_->progress.load(std::memory_order_relaxed) != nullptr; }
  // How far in capture time every task with segments to handle has got;
  // kZeroTime when unknown (or the handlers run on one task).
  sniffer::CaptureTime progress() const {
    const sniffer::CaptureProgress p = shared_->progress.load(std::memory_order_relaxed);
    return p != nullptr ? p() : sniffer::kZeroTime;
  }
  // The registry's entry of a prepared id as texts that events share; null
  // when id is not registered. As statement().
  const std::shared_ptr<const StatementTexts>* sharedStatement(std::string_view id) const;
  // The calling task's copy of the registry's entry of id, brought up to
  // date; null when id is not registered.
  StatementCopy* statementCopy(std::string_view id) const;
  // Hands an event to the connection's queue (through its task's stage).
  void send(query::QueryEventPtr evt) {
    if (stage_ != nullptr && shared_->Events) {
      stage_->Stage(shared_->Events, std::move(evt));
      return;
    }
    sendTo(shared_->Events, std::move(evt));
  }
  // The same for another connection's queue, through this one's task.
  void sendTo(const std::shared_ptr<query::QueryEventSink>& events, query::QueryEventPtr evt);
  // Number of requests waiting for their response, and the bytes they hold.
  size_t pendingCount() const { return pendingEvents_.size(); }
  size_t pendingBytes() const { return pendingBytes_; }
  compressionType compression() const { return compressAlgo_; }

 private:
  // Where a direction's frames resume after bytes of it were lost in a hole.
  struct lostBytes {
    uint32_t skip = 0;    // bytes of a frame that ran into a hole still to pass
    bool resync = false;  // a hole swallowed a header: the next frame start is searched for
    bool start = false;   // the search is for the first frame of a direction that starts mid-stream
    // Times frames of the direction may have been lost whole, their stream
    // ids unknown (a search for the next frame start began).
    uint32_t unknownLosses = 0;
    void Reset() {
      skip = 0;
      resync = false;
      start = false;
    }
    // A search for the next frame start begins: frames may be lost whole.
    void Search() {
      skip = 0;
      resync = true;
      ++unknownLosses;
    }
  };

  bool processLoop(sniffer::TcpReader& reader, sniffer::Offset& ofs, bool isRequest);
  // The frame at the reader's position runs into a hole: it is dropped, and
  // its length (when its header was read) says where the next one starts.
  void lostToHole(sniffer::TcpReader& reader, lostBytes& lost, bool isRequest);
  // Ends a frame lost after its first `have` bytes, with `hole` unknown bytes
  // behind them: its stream id's request, and where the next frame starts.
  void endLostFrame(const frameHeader& h, uint32_t have, uint32_t hole, lostBytes& lost);
  // Moves past what is lost to the next frame start; false when more bytes
  // are needed to get there.
  bool passLost(sniffer::TcpReader& reader, lostBytes& lost, bool isRequest);
  bool resynchronise(sniffer::TcpReader& reader, lostBytes& lost, bool isRequest);
  // A frame that does not read: one whose header reads is passed over
  // whole, otherwise the next frame start is searched for from the next byte.
  void corrupt(sniffer::TcpReader& reader, lostBytes& lost, bool isRequest);
  // The stored bytes end inside a frame and may wait no longer (the offer is
  // final): the frame is given up as one running into a hole that ends where
  // the bytes still to come begin.
  void giveUp(sniffer::TcpReader& reader, lostBytes& lost, bool isRequest);
  // Keeps the unread bytes stored for the next call (false), or, when none
  // are left, gives everything back (true).
  bool keepUnread(sniffer::TcpReader& reader, sniffer::Offset& ofs);
  void handleRequest(const cassaFrame& frame, const opcodeDesc& desc);
  void awaitUntracked(uint16_t stream);
  // Whether a response that found no entry answers a request not tracked;
  // that request then has its answer.
  bool answersUntracked(uint16_t stream);
  void handleResponse(const cassaFrame& frame, const opcodeDesc& desc);
  void track(uint16_t stream, PendingPtr state);
  // answered: the event is made by the stream's response (else it is
  // reported without it).
  void sendEvent(uint16_t stream, bool answered = false);
  struct pendingEntry;
  // sendEvent for the entry that pendingEvents_.find(stream) answered.
  void endEntry(uint16_t stream, pendingEntry* at, bool answered);
  // Removes the entry without an event.
  void dropEntry(pendingEntry* entry);
  void sendEvents();
  // Reports the connection's pending requests, oldest first, until `need`
  // more bytes fit under the process's budget or none is left.
  void reportOldest(size_t need);
  void reportNow(uint16_t stream, PendingPtr state);
  void discharge(size_t bytes);

  // Plain data, so that the table moves entries as bytes: the state is
  // owned by the entry, and whoever takes it out of the table takes it into
  // a PendingPtr (owned()).
  struct pendingEntry {
    pendingState* state = nullptr;  // null: the entry only reserves the stream id
    size_t charge = 0;  // bytes counted against the budgets
    uint64_t seq = 0;   // order of admission
    // Each direction's unknownLosses when it was admitted: when both have
    // moved since, a request on its stream id and its own answer may both
    // have been lost, and a response on it cannot be told to be its own.
    uint32_t reqLosses = 0;
    uint32_t rspLosses = 0;
    PendingPtr owned() { return PendingPtr(std::exchange(state, nullptr)); }
  };
  // Keeps a request's state under its stream id.
  void admit(uint16_t stream, PendingPtr state, size_t charge);

  static std::shared_ptr<const ConnectionTexts> makeTexts(std::string_view origin, std::string_view user) {
    return std::make_shared<const ConnectionTexts>(ConnectionTexts{std::string(origin), std::string(user)});
  }

  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<const ConnectionTexts> texts_ = makeTexts({}, {});
  EventStage* stage_ = nullptr;  // the stage of the task that runs the connection
  StreamTable<pendingEntry> pendingEvents_;
  size_t pendingBytes_ = 0;
  uint64_t admitted_ = 0;
  sniffer::Offset reqOffset_;
  sniffer::Offset rspOffset_;
  lostBytes reqLost_;
  lostBytes rspLost_;
  // Stream ids of the last requests that are not tracked, whose answer is
  // still to come (oldest first); made at the first such request.
  static constexpr size_t kUntrackedKept = 1024;
  std::unique_ptr<std::vector<uint16_t>> untracked_;
  uint8_t version_ = 0;  // protocol version of the last frame read; 0 before
  compressionType compressAlgo_ = compressionType::unknown;
  FrameBuffers bufs_;
  FrameNeeds needs_;

};

// The statements a task looked up last, as they were at a generation of
// their registry (a cache: looking up does not change what a connection is).
// The connections of a task share it: clients prepare a few statements and
// run them on many connections.
struct StatementCopy {
  uint64_t registry = 0;  // PreparedStmtRegistry::Instance; 0: empty
  uint64_t generation = 0;
  uint32_t uses = 0;  // since it was taken; the registry is asked again now and then
  std::string id;
  prepStmt stmt;
  // stmt as texts that events share: made anew only when stmt changes.
  std::shared_ptr<const StatementTexts> texts;
};
// The calling task's entry for id: the one that holds id if any is kept.
StatementCopy& TaskStatement(std::string_view id);

// Whether two prepared ids are the same bytes; those of Cassandra (16
// bytes of MD5) are compared as two words.
inline bool sameId(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() != 16) return a == b;
  uint64_t x[2], y[2];
  std::memcpy(x, a.data(), 16);
  std::memcpy(y, b.data(), 16);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

inline StatementCopy* CassaConnectionState::statementCopy(std::string_view id) const {
  // The registry learns now and then that the statement is still in use
  // (it evicts the least recently used when full).
  constexpr uint32_t kUsesBetweenLookups = 256;
  PreparedStmtRegistry& reg = registry();
  StatementCopy& c = TaskStatement(id);
  const uint64_t gen = reg.Generation();
  if (c.registry == reg.Instance() && c.generation == gen && sameId(c.id, id) && ++c.uses < kUsesBetweenLookups) {
    return &c;
  }
  const bool found = reg.Visit(id, [&](const prepStmt& s) {
    if (c.texts != nullptr && c.stmt.queryID == s.queryID && c.stmt.verb == s.verb && c.stmt.db == s.db) return;
    c.stmt.queryID = s.queryID;
    c.stmt.verb.assign(s.verb);
    c.stmt.db.assign(s.db);
    c.texts.reset();  // made when events ask for them
  });
  if (!found) {
    c.registry = 0;
    return nullptr;
  }
  c.registry = reg.Instance();
  c.id.assign(id);
  c.generation = gen;
  c.uses = 0;
  return &c;
}

template <class F>
bool CassaConnectionState::statement(std::string_view id, F&& f) const {
  const StatementCopy* c = statementCopy(id);
  if (c == nullptr) return false;
  f(static_cast<const prepStmt&>(c->stmt));
  return true;
}

inline const std::shared_ptr<const StatementTexts>* CassaConnectionState::sharedStatement(std::string_view id) const {
  StatementCopy* c = statementCopy(id);
  if (c == nullptr) return nullptr;
  if (c->texts == nullptr) {
    c->texts = std::make_shared<const StatementTexts>(StatementTexts{c->stmt.queryID, c->stmt.verb, c->stmt.db});
  }
  return &c->texts;
}

// The handler factory for the connection sniffer: every connection it makes
// shares the sink, the settings and the process-wide registry. Its task hook
// makes each task's EventStage (event_stage.h); its Concurrent hook makes EXECUTEs wait for
// their PREPARE as far as the progress it is given.
sniffer::TcpConnectionHandlerFactory NewHandlerFactory(std::shared_ptr<query::QueryEventSink> events,
                                                       Settings settings);
// The same for events read from a queue by another task.
sniffer::TcpConnectionHandlerFactory NewHandlerFactory(std::shared_ptr<query::QueryEventChan> events,
                                                       Settings settings);

}  // namespace qx::cassa
