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
// (async_workers.h), which runs it through its ConnTask side (conn_task.h);
// the capture task then only copies segments and queues them (enqueue), and
// close queues the end marker. In both modes all handler calls of one
// connection come from one task at a time.
//
// The code is split by concern: the turn-taking of one arriving segment is
// in turn_taking.cc, the held budget in held_budget.cc, offers, the close
// and the hand-over to a worker here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "agents/proto/tcp/sniffer/async_workers.h"
#include "agents/proto/tcp/sniffer/conn_task.h"
#include "agents/proto/tcp/sniffer/held_budget.h"
#include "agents/proto/tcp/sniffer/reader/tcp_connection_handler.h"
#include "agents/proto/tcp/sniffer/stream_order.h"
#include "agents/proto/tcp/sniffer/tcp_stream.h"

namespace qx::sniffer {

class tcpConnection final : public std::enable_shared_from_this<tcpConnection>, public ConnTask, public HeldHolder {
 public:
  // streamLengthLimit: the most segments stored per direction; 0 or below: no limit.
  static std::shared_ptr<tcpConnection> New(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler,
                                            int64_t streamLengthLimit);

  // Stores one segment (a non-empty payload or a SYN) and offers data to the
  // handler as the turn-taking rules say. The record is the capture's: it is
  // copied only when it has to stay stored. Answers whether the segment stays
  // stored (pending).
  bool pushPacket(const pkt::TcpPacket& p) override;
  // The same for a segment that is already an owned copy (never copied again).
  bool pushPacket(PacketPtr p) override;
  // Flushes and empties both directions; always ends with OnResponse(kZeroTime, nullptr).
  void pushFIN();
  // Offers one direction's stored data; force drops what the handler cannot consume.
  partialSendStatus sendPartialPayload(bool isRequest, bool force) override;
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
  // Memory its stored segments hold, as last counted (heldBytes), and the
  // drop another task asked of it (dropAsked): held_budget.h.
  bool dropAsked() override { return HeldHolder::dropAsked(); }

  // Kept for the sniffer (connection table, LRU list, events).
  const uint64_t key;
  int64_t synTs = 0;             // Unix nanoseconds of the opening SYN, 0 if none
  uint32_t usageListNode = 0;    // node in the sniffer's LRU list
  uint64_t lastUse = 0;          // when the sniffer last used it (its LRU list's order)
  bool lastOpWasARequest = false;  // the last segment with payload was a request
  // The capture task's view of the handshake and the close: the client's
  // SYN (its sequence number), and the directions that sent their FIN.
  bool clientSyn = false;
  bool clientFin = false;
  bool serverFin = false;
  uint32_t clientIsn = 0;

 private:
  // What the capture task reads for every segment, beside the fields above,
  // kept together: in the asynchronous modes the state below is the
  // worker's.
  std::atomic<uint32_t> syncStatus_{kSyncStatusSync};
  // Asynchronous modes: the pool, set once by setAsyncMode.
  std::shared_ptr<AsyncWorkers> workers_;

 public:
  // Reassembly state; touched only by the task that owns the connection. A
  // response is accepted only when it acknowledges request data seen
  // (request.Acknowledges); the request data seen ends at request.nextSeq.
  tcpStream request;
  tcpStream response;
  bool processingResponse = false;  // the last data given to the handler was response data

  tcpConnection(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler, int64_t streamLengthLimit);
  ~tcpConnection() override;

 private:
  // The connection's task, as a worker runs it (conn_task.h).
  std::shared_ptr<ConnTask> taskRef() override { return shared_from_this(); }
  std::weak_ptr<ConnTask> weakTaskRef() override { return weak_from_this(); }
  void adopted(HandlerTask* task) override;
  bool storesNothing() const override { return request.empty() && response.empty(); }
  void endTask() override;
  void markClosing() override { syncStatus_.store(kSyncStatusClosing, std::memory_order_release); }
  void markClosed() override { syncStatus_.store(kSyncStatusClosed, std::memory_order_release); }

  // The steps of storing one segment (pushPacket), in turn_taking.cc.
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

  // The connection's part of the held budget (held_budget.h): what its
  // stored segments hold is counted when a call from outside is done, never
  // in the middle of one.
  void account() { holdNow(request.heldBytes + response.heldBytes); }
  // Drops everything stored (offering what is complete first), to free memory.
  void dropHeld() override;
  std::weak_ptr<HeldHolder> holderRef() override { return weak_from_this(); }

  partialSendStatus _sendPartialPayload(bool isRequest, bool force);
  // Offers one direction's stored data, forced, until it is empty.
  void offerAll(bool isRequest);
  bool offer(bool isRequest, CaptureTime t, TcpReader* r);
  void release();

  std::unique_ptr<TcpConnectionHandler> handler_;
  const int64_t streamLengthLimit_;
};

}  // namespace qx::sniffer
