// Reassembly of one client connection: two directions of stored segments and
// the protocol handler they are offered to.
//
// Each direction's bytes are handed over exactly once, in sequence order. A
// segment that arrives early (reordered, or behind a lost one) is held until
// the bytes before it arrive; bytes that were handed over or held already
// are trimmed off an arriving segment. A gap that will not fill becomes a
// hole of known length, which the handler is told of and skips: when the
// other side has acknowledged the bytes of the gap (it has them, the
// capture lost them), when more than kMaxHeldBehindGap segments wait behind
// it, when the direction is flushed by force (the connection ends, the
// stream length limit, the memory budget, a quiet period in the
// asynchronous modes).
//
// The reassembly follows the request/response turn-taking of a client
// protocol, without relying on it: a client may pipeline requests, and its
// segments and the server's then cross in flight. When one side speaks, what
// the other side's stored data completed is handed to the handler first; an
// unfinished message stays stored. Only a segment that acknowledges data of
// the other side that cannot be its (before what was seen, or further beyond
// it than a receive window) flushes both directions and ends the pending
// requests.
//
// Synchronous mode: the capture task calls pushPacket and close. Asynchronous
// modes: setAsyncMode hands the connection to a worker of a pool
// (async_workers.h); the capture task then only copies segments and queues
// them (enqueue), and close queues the end marker. In both modes all handler
// calls of one connection come from one task at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/tcp/sniffer/reader/tcp_connection_handler.h"
#include "agents/proto/tcp/sniffer/tcp_stream.h"
#include "agents/proto/tcp/sniffer/stream_order.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"

namespace qx::sniffer {

// Result of an offer of one direction's stored data.
enum class partialSendStatus : uint8_t {
  fail = 0,     // nothing consumed, nothing dropped
  sent = 1,     // some stored segments are gone, some remain
  cleared = 2,  // the direction is empty
};

// Values of tcpConnection::syncStatus.
inline constexpr uint32_t kSyncStatusSync = 0;
inline constexpr uint32_t kSyncStatusAsync = 1;
inline constexpr uint32_t kSyncStatusClosing = 2;
inline constexpr uint32_t kSyncStatusClosed = 3;

// Quiet-period waits of a connection's task: a stored partial message is
// re-offered after the first wait when more of it arrived; waits double while
// nothing comes, and the first one longer than kAsyncForceAfter forces it.
inline constexpr rt::Duration kAsyncFirstWait = std::chrono::milliseconds(200);
inline constexpr rt::Duration kAsyncForceAfter = std::chrono::seconds(5);


// Most memory that the stored segments of all connections (messages not
// finished yet) may hold, across every sniffer and task. When a task's
// connection takes the total beyond it, the connections of the whole
// process that began holding first lose what they store, whichever task
// runs them, until the total is back within it; their handlers hear of it
// as of any dropped data. A legitimate connection holds a partial message
// only until its next segments arrive, while connections that keep the
// budget full have to keep holding: they pay, not those that happen to
// need room next. (To make a legitimate message the oldest, they would have
// to fill the whole budget anew while it is in flight; a largest-first rule
// would let many small holders cost a legitimate large message instead.)
//
// Only a connection's own task may touch its streams and handler: the task
// that needs room drops its own connections at once and asks the task of
// any other (DropsAsked), which drops them at its next step, between two
// batches of a connection worker or two reads of a capture task; a
// connection on its way to a worker is dropped by the worker as it takes
// it over. Nobody waits for that: meanwhile the total may stay beyond the
// budget, by at most kHeldAskedSlackBytes, and a task that finds it further
// beyond drops its own oldest connections too. So all connections together
// hold at most the budget and the slack, plus, per task, a segment and what
// it has not published.
inline constexpr size_t kHeldBudgetBytes = 32 << 20;
// How far beyond the budget the total may go while the drops asked of other
// tasks are pending: many times what a task stores while another works
// through a batch of its queue.
inline constexpr size_t kHeldAskedSlackBytes = kHeldBudgetBytes / 8;
// A task publishes the change of what its connections hold once it reaches
// this much, and all of it once they hold nothing: storing and consuming a
// message costs no update that tasks share.
inline constexpr size_t kHeldPublishBytes = 64 << 10;

// Memory the stored segments of all connections hold now, and the most they
// held since the process started (or since ResetHeldBytesPeak), as the
// calling task knows it.
size_t HeldBytes();
size_t HeldBytesPeak();
void ResetHeldBytesPeak();

class AsyncWorkers;
class tcpConnection;
struct HeldTask;

// The drops of stored segments that other tasks asked of the calling task
// (see kHeldBudgetBytes). A task that stores segments answers them between
// two units of its work; telling whether there are any costs a load.
bool DropsAsked();
// Takes the connections whose drop was asked: each drops what it holds with
// dropAsked, on the calling task, unless it has left the task meanwhile.
std::vector<std::shared_ptr<tcpConnection>> TakeDropsAsked();
// Answers them all (a fault of a handler propagates).
void DropAskedHolders();
// How a task that asks wakes the calling task: run on the asking task, it
// must not wait. None: the calling task answers at its next step anyway.
void SetDropAskedWake(std::function<void()> wake);

class tcpConnection : public std::enable_shared_from_this<tcpConnection> {
 public:
  // streamLengthLimit: the most segments stored per direction; 0 or below: no limit.
  static std::shared_ptr<tcpConnection> New(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler,
                                            int64_t streamLengthLimit);

  // Stores one segment (a non-empty payload or a SYN) and offers data to the
  // handler as the turn-taking rules say. The record is the capture's: it is
  // copied only when it has to stay stored. Answers whether the segment stays
  // stored (pending).
  bool pushPacket(const pkt::TcpPacket& p);
  // The same for a segment that is already an owned copy (never copied again).
  bool pushPacket(PacketPtr p);
  // Flushes and empties both directions; always ends with OnResponse(kZeroTime, nullptr).
  void pushFIN();
  // Offers one direction's stored data; force drops what the handler cannot consume.
  partialSendStatus sendPartialPayload(bool isRequest, bool force);
  // Ends the connection: synchronously, or by sending the end marker to the
  // connection's own task. Idempotent.
  void close();

  // Hands the connection to a worker of the pool, which from now on runs its
  // reassembly and handler; its segments then go through enqueue. With a
  // pool that was shut down the connection stays synchronous.
  void setAsyncMode(const std::shared_ptr<AsyncWorkers>& workers);
  // Capture task, asynchronous modes: queues a copy of the segment to the
  // connection's worker, waiting while that queue is full. False when the
  // segment was dropped because the pool was shut down.
  bool enqueue(const pkt::TcpPacket& p);

  uint32_t syncStatus() const { return syncStatus_.load(std::memory_order_acquire); }
  // Memory its stored segments hold, as last counted.
  size_t heldBytes() const { return held_.load(std::memory_order_relaxed); }
  // Drops what it holds when another task asked for it and the connection is
  // still the calling task's; answers whether it did.
  bool dropAsked();

  // Kept for the sniffer (connection table, LRU list, events).
  const uint64_t key;
  int64_t synTs = 0;             // Unix nanoseconds of the opening SYN, 0 if none
  uint32_t usageListNode = 0;    // node in the sniffer's LRU list
  bool lastOpWasARequest = false;  // the last segment with payload was a request
  // The capture task's view of the handshake and the close: the client's
  // SYN (its sequence number), and the directions that sent their FIN.
  bool clientSyn = false;
  bool clientFin = false;
  bool serverFin = false;
  uint32_t clientIsn = 0;

 private:
  friend class AsyncWorkers;
  // What the capture task reads for every segment, beside the fields above,
  // kept together: in the asynchronous modes the state below is the
  // worker's.
  std::atomic<uint32_t> syncStatus_{kSyncStatusSync};
  // Asynchronous modes. The pool and the worker are set once by setAsyncMode.
  size_t worker_ = 0;
  std::shared_ptr<AsyncWorkers> workers_;
  // The capture task's batch that holds a reference to the connection.
  uint64_t keptIn_ = 0;

 public:
  // Reassembly state; touched only by the task that owns the connection. A
  // response is accepted only when it acknowledges request data seen
  // (request.Acknowledges); the request data seen ends at request.nextSeq.
  tcpStream request;
  tcpStream response;
  bool processingResponse = false;  // the last data given to the handler was response data

  tcpConnection(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler, int64_t streamLengthLimit);
  ~tcpConnection();

 private:
  // The steps of storing one segment (pushPacket).
  struct Arriving;
  bool pushImpl(const pkt::TcpPacket* p, PacketPtr owned);
  // The other side has spoken, or a new acknowledgement came: when it
  // acknowledges only what the other side sent, what the other direction
  // completed is handed over (crossTurn); otherwise both are flushed
  // (flushTurn).
  void crossTurn(const Arriving& a);
  void flushTurn(const Arriving& a);
  void limitLength(bool isRequest);  // the direction reached stream-length-limit
  // A segment of another conversation on the same client endpoint.
  void restart(bool isRequest);
  void synSeen(const Arriving& a);
  // A response that acknowledges request data that cannot be the request's.
  void discardResponse(const Arriving& a);
  // Stores the segment's new bytes and offers them at once when they start
  // what is handed over; answers whether the direction stays pending.
  bool store(const Arriving& a, const pkt::TcpPacket* p, PacketPtr&& owned);
  // Counts what the stored segments hold now into the process's figure and,
  // when that went beyond the budget, makes room. Called when a call from
  // outside is done, never in the middle of one.
  void account();
  // Drops this task's oldest holders and asks the tasks of others, oldest
  // first, until what they hold covers the excess.
  static void makeRoom();
  // Drops everything stored (offering what is complete first), to free memory.
  void dropHeld();
  // The connection's task changed (it went to a worker): only the new task
  // may drop what it holds.
  void disown();
  void adopted();
  // Joins or leaves the list of holders; under the list's lock.
  void linkHolder();
  void unlinkHolder();
  // Its drop is no longer pending; under the list's lock.
  void clearAsked();
  friend struct HeldTask;
  partialSendStatus _sendPartialPayload(bool isRequest, bool force);
  // Offers one direction's stored data, forced, until it is empty.
  void offerAll(bool isRequest);
  bool offer(bool isRequest, CaptureTime t, TcpReader* r);
  void release();

  // The connection's task in the asynchronous modes, run by its worker: one
  // queued segment, and a quiet-period wait that passed.
  void asyncSegment(const pkt::TcpPacket& p);
  void asyncSegment(PacketPtr p);
  // What follows a segment that left the connection pending or not.
  void asyncSegmentDone(bool isRequest, bool pending);
  void asyncWaitPassed();
  // Another task asked it to drop what it holds.
  void asyncDropAsked();
  // Ends the connection's task (its end marker, or a fault): flushes, clears
  // and releases the handler. Faults of the handler here are swallowed.
  void asyncEnd();

  std::unique_ptr<TcpConnectionHandler> handler_;
  const int64_t streamLengthLimit_;
  // What the stored segments hold, as counted in the process's figure
  // (written by the owner task, read by any under the list's lock). While it
  // is not 0 the connection is on the process's list of holders, in the
  // order they began holding, with the task that may drop what it holds
  // (none while it passes to another task, or once its task has ended), and
  // what it held when its drop was decided (0: none pending); all under
  // that list's lock.
  std::atomic<size_t> held_{0};
  bool holding_ = false;
  tcpConnection* olderHolder_ = nullptr;
  tcpConnection* newerHolder_ = nullptr;
  HeldTask* holderTask_ = nullptr;
  size_t askedBytes_ = 0;
  // The task's quiet-period state; touched only by the worker.
  rt::Duration wait_{0};  // 0: no wait, the next entry only
  bool newStuff_ = false;
  bool inRequest_ = false;
  bool ended_ = false;
  bool timing_ = false;  // a wait was started and not cancelled since
  bool touched_ = false;  // an entry of the worker's current batch was handled
  // The wait's deadline; guarded by the pool's timer lock.
  uint64_t timerGen_ = 0;
  std::optional<rt::WallTime> timerDue_;     // when the current wait passes
  std::optional<rt::WallTime> timerQueued_;  // the deadline of its live timer-heap entry
};

}  // namespace qx::sniffer
