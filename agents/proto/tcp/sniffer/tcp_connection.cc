#include "agents/proto/tcp/sniffer/tcp_connection.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agents/proto/tcp/sniffer/async_workers.h"
#include "agents/proto/tcp/sniffer/sniffer_counters.h"
#include "core/runtime/fault.h"
#include "log/log.h"

namespace qx::sniffer {

namespace {

// The connections whose stored segments hold memory, oldest holder first,
// and what they hold together.
struct Holders {
  std::mutex mu;
  tcpConnection* oldest = nullptr;  // the list, linked through the connections
  tcpConnection* newest = nullptr;
  // What the tasks have published (kHeldPublishBytes).
  std::atomic<int64_t> total{0};
  std::atomic<int64_t> peak{0};
};
Holders& holders() {
  static auto* h = new Holders();  // never destroyed: tasks may end during the process's exit
  return *h;
}

constexpr int64_t kPublishBytes = static_cast<int64_t>(kHeldPublishBytes);

// What the calling task's connections hold and it has not published, and how
// many of them hold anything.
struct TaskHeld {
  int64_t unpublished = 0;
  int64_t holding = 0;
  void publish() {
    if (unpublished == 0) return;
    holders().total.fetch_add(unpublished, std::memory_order_relaxed);
    unpublished = 0;
  }
};
thread_local TaskHeld taskHeld;

// The total as the calling task knows it.
int64_t knownTotal() { return holders().total.load(std::memory_order_relaxed) + taskHeld.unpublished; }

}  // namespace

size_t HeldBytes() { return static_cast<size_t>(std::max<int64_t>(knownTotal(), 0)); }
size_t HeldBytesPeak() { return static_cast<size_t>(holders().peak.load(std::memory_order_relaxed)); }
void ResetHeldBytesPeak() { holders().peak.store(static_cast<int64_t>(HeldBytes()), std::memory_order_relaxed); }

std::shared_ptr<tcpConnection> tcpConnection::New(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler,
                                                  int64_t streamLengthLimit) {
  return std::make_shared<tcpConnection>(key, std::move(handler), streamLengthLimit);
}

tcpConnection::tcpConnection(uint64_t k, std::unique_ptr<TcpConnectionHandler> handler, int64_t streamLengthLimit)
    : key(k), handler_(std::move(handler)), streamLengthLimit_(streamLengthLimit) {}

tcpConnection::~tcpConnection() {
  if (!holding_) return;
  if (holderTask_ == std::this_thread::get_id()) {
    request.clear();
    response.clear();
    account();
    return;
  }
  // Not released by its task (which only happens when that task is gone):
  // it leaves the list, and what it held the published total.
  Holders& h = holders();
  std::lock_guard<std::mutex> lk(h.mu);
  unlinkHolder();
  h.total.fetch_sub(static_cast<int64_t>(held_), std::memory_order_relaxed);
}

void tcpConnection::linkHolder() {
  Holders& h = holders();
  holding_ = true;
  olderHolder_ = h.newest;
  newerHolder_ = nullptr;
  (h.newest != nullptr ? h.newest->newerHolder_ : h.oldest) = this;
  h.newest = this;
}

void tcpConnection::unlinkHolder() {
  Holders& h = holders();
  (olderHolder_ != nullptr ? olderHolder_->newerHolder_ : h.oldest) = newerHolder_;
  (newerHolder_ != nullptr ? newerHolder_->olderHolder_ : h.newest) = olderHolder_;
  holding_ = false;
  olderHolder_ = newerHolder_ = nullptr;
}

void tcpConnection::account() {
  const size_t now = request.heldBytes + response.heldBytes;
  if (now == held_) return;
  Holders& h = holders();
  TaskHeld& t = taskHeld;
  const bool grew = now > held_;
  t.unpublished += static_cast<int64_t>(now) - static_cast<int64_t>(held_);
  if ((held_ == 0) != (now == 0)) {
    std::lock_guard<std::mutex> lk(h.mu);
    if (now > 0) {
      holderTask_ = std::this_thread::get_id();
      linkHolder();
      ++t.holding;
    } else {
      unlinkHolder();
      --t.holding;
    }
  }
  held_ = now;
  if (t.holding <= 0 || t.unpublished >= kPublishBytes || t.unpublished <= -kPublishBytes) t.publish();
  if (!grew) return;
  const int64_t total = knownTotal();
  for (int64_t peak = h.peak.load(std::memory_order_relaxed);
       total > peak && !h.peak.compare_exchange_weak(peak, total, std::memory_order_relaxed);) {
  }
  if (total <= static_cast<int64_t>(kHeldBudgetBytes)) return;
  // Over the budget: the holders this task may touch, oldest first, until
  // what they hold covers the excess.
  t.publish();
  std::vector<std::shared_ptr<tcpConnection>> victims;
  {
    std::lock_guard<std::mutex> lk(h.mu);
    size_t over = static_cast<size_t>(h.total.load(std::memory_order_relaxed)) - kHeldBudgetBytes;
    const std::thread::id me = std::this_thread::get_id();
    for (tcpConnection* c = h.oldest; c != nullptr && over > 0; c = c->newerHolder_) {
      if (c->holderTask_ != me) continue;
      std::shared_ptr<tcpConnection> v = c->weak_from_this().lock();
      if (v == nullptr) continue;  // going away
      over -= std::min(over, c->held_);
      victims.push_back(std::move(v));
    }
  }
  for (auto& v : victims) v->dropHeld();
}

void tcpConnection::dropHeld() {
  if (handler_ == nullptr || held_ == 0) return;
  Counters().held_budget_drops.Add();
  log::Debugf("stored segments of all connections hold %d bytes, over the budget of %d; dropping the %d bytes of %d",
              HeldBytes(), kHeldBudgetBytes, held_, key);
  // What is complete is still handed over; the handler hears of the rest as
  // of any dropped data.
  if (!request.empty()) offerAll(true);
  if (!response.empty()) offerAll(false);
  account();
}

// What the connection holds passes from this task's figures to the published
// total until its new task takes it over.
void tcpConnection::disown() {
  if (!holding_) return;
  TaskHeld& t = taskHeld;
  t.unpublished -= static_cast<int64_t>(held_);
  --t.holding;
  holders().total.fetch_add(static_cast<int64_t>(held_), std::memory_order_relaxed);
  if (t.holding <= 0) t.publish();
  std::lock_guard<std::mutex> lk(holders().mu);
  holderTask_ = std::thread::id();
}

void tcpConnection::adopted() {
  if (!holding_) return;
  TaskHeld& t = taskHeld;
  t.unpublished += static_cast<int64_t>(held_);
  ++t.holding;
  holders().total.fetch_sub(static_cast<int64_t>(held_), std::memory_order_relaxed);
  std::lock_guard<std::mutex> lk(holders().mu);
  holderTask_ = std::this_thread::get_id();
}

bool tcpConnection::offer(bool isRequest, CaptureTime t, TcpReader* r) {
  return isRequest ? handler_->OnRequest(t, r) : handler_->OnResponse(t, r);
}

bool tcpConnection::pushPacket(const pkt::TcpPacket& p) {
  const bool pending = pushImpl(&p, nullptr);
  account();
  return pending;
}

bool tcpConnection::pushPacket(PacketPtr p) {
  if (p == nullptr) return false;
  const pkt::TcpPacket* rec = &p->pkt;
  const bool pending = pushImpl(rec, std::move(p));
  account();
  return pending;
}

bool tcpConnection::pushImpl(const pkt::TcpPacket* p, PacketPtr owned) {
  if (handler_ == nullptr) return false;  // closed
  // Everything needed after a handler call is taken now: the handler may drop
  // the stored segment, and with it an owned record.
  const bool isReq = p->IsRequest;
  const bool isSyn = (p->Flags & pkt::kTcpSyn) != 0;
  const uint32_t seq = p->Seq;
  const uint32_t ack = p->AckSeq;
  const uint32_t payloadLen = static_cast<uint32_t>(p->Payload.size());
  const CaptureTime ts = p->Timestamp;
  // A stored segment always has payload: the reader's progress accounting
  // relies on it. The sniffer never hands over empty non-SYN segments.
  if (payloadLen == 0 && !isSyn) return false;

  tcpStream& self = isReq ? request : response;
  tcpStream& other = isReq ? response : request;

  // A retransmission of bytes already handed over (or given up) is dropped,
  // whatever came in between: its messages must not be decoded twice. A SYN
  // always starts over.
  if (!isSyn && self.Behind(seq, seq + payloadLen)) {
    Counters().retransmissions_dropped.Add();
    return false;
  }

  size_t n = self.size();
  size_t i = 0;
  bool ordered = true;  // the segment is placed by its sequence number

  if (!other.empty() || self.lastAck != ack || (isReq && processingResponse)) {
    if (!isSyn && other.Acknowledges(ack)) {
      // The other side has spoken, and this segment acknowledges only what
      // was seen of it: nothing was missed. A client that pipelines requests
      // and its server talk at once, so their segments cross in flight; what
      // either side has stored of an unfinished message stays stored. The
      // messages the other direction completed meanwhile are handed over
      // first, in capture order.
      if (other.unoffered) _sendPartialPayload(!isReq, false);
      if (isReq && processingResponse) handler_->OnReset();
      self.lastAck = ack;
    } else {
      // A turn change that may have missed data of the other side, or the
      // first one seen: the stored data of both directions is flushed.
      if (!self.empty() || !other.empty()) {
        const bool selfHeld = !self.empty();
        pushFIN();
        if (isReq) {
          handler_->OnReset();
          processingResponse = false;
          request.Forget();
        } else if (selfHeld || processingResponse) {
          handler_->OnReset();
          processingResponse = false;
        }
      } else if (isReq || processingResponse) {
        // Nothing stored: a request while no response is being processed, or a
        // response while one is, flushes when it acknowledges something new.
        if (isReq != processingResponse && self.lastAck != ack) pushFIN();
        handler_->OnReset();
        processingResponse = false;
      }
      other.clear();
      self.lastAck = ack;
      ordered = false;
    }
  }

  if (ordered) {
    if (streamLengthLimit_ > 0 && n >= static_cast<uint64_t>(streamLengthLimit_)) {
      // A forced offer always removes at least the readable run.
      Counters().stream_limit_flushes.Add();
      _sendPartialPayload(isReq, true);
      n = self.size();
    }
    if (n == 0) {
      i = 0;
    } else if (SeqBefore(self.packets.back().pkt->Seq, seq)) {
      i = n;
    } else {
      auto it = std::lower_bound(self.packets.begin(), self.packets.end(), seq,
                                 [](const StoredPacket& s, uint32_t v) { return SeqBefore(s.pkt->Seq, v); });
      if (it->pkt->Seq == seq) return false;  // duplicate
      i = static_cast<size_t>(it - self.packets.begin());
      if (i == 0) {
        // It would go before everything stored: flush and restart with it alone.
        pushFIN();
        handler_->OnClear();
        processingResponse = false;
        other.clear();
        request.Forget();
      }
    }
  }

  if (isSyn) {
    pushFIN();
    handler_->OnClear();
    processingResponse = false;
    self.Forget();
    self.Saw(seq + 1, seq + 1);
    if (isReq) response.Forget();  // a new connection: the server's numbers come with its SYN-ACK
    return false;
  }

  if (!isReq && !request.Acknowledges(ack)) {
    // The response acknowledges request data never seen (or none was seen
    // since the connection lost track of it): the capture missed some.
    if (!self.empty() || !other.empty()) {
      log::Printf("pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d cntOtherPackets=%d",
                  request.seen ? request.nextSeq : 0, ack, i, n, request.size());
    }
    Counters().ack_mismatch_resets.Add();
    pushFIN();
    handler_->OnReset();
    processingResponse = false;
    request.Forget();
    return false;
  }

  self.Saw(seq, seq + payloadLen);
  self.insert(i, StoredPacket{p, std::move(owned)});
  if (i == 0) {
    // The first segment of a message is offered at once; the direction was
    // empty, so it is the only stored segment.
    TcpReader r(&self);
    bool consumed = false;
    self.unoffered = false;
    try {
      consumed = offer(isReq, ts, &r);
    } catch (...) {
      // The fault ends this capture, and the connection is still closed (and
      // flushed) later: the stored segment must not point into the capture
      // buffer by then.
      if (!self.empty()) self.own(0);
      throw;
    }
    if (consumed) self.clear();
  } else {
    self.unoffered = true;
  }
  // i == 0: the segment was alone, so it is still stored exactly when the
  // direction is not empty; otherwise nobody was asked.
  const bool stored = i == 0 ? !self.empty() : true;
  if (stored) self.own(i);
  processingResponse = !isReq;
  return stored;
}

void tcpConnection::offerAll(bool isRequest) {
  tcpStream& s = isRequest ? request : response;
  while (!s.empty()) {
    if (_sendPartialPayload(isRequest, true) == partialSendStatus::cleared) break;
  }
  s.clear();
}

void tcpConnection::pushFIN() {
  offerAll(true);
  offerAll(false);
  handler_->OnResponse(kZeroTime, nullptr);
  response.clear();
}

partialSendStatus tcpConnection::sendPartialPayload(bool isRequest, bool force) {
  const partialSendStatus st = _sendPartialPayload(isRequest, force);
  account();
  return st;
}

// One offer, and while a run has to be dropped, the offers of the runs behind
// it (at most one per stored segment, so the loop is bounded).
partialSendStatus tcpConnection::_sendPartialPayload(bool isRequest, bool force) {
  tcpStream& s = isRequest ? request : response;
  for (uint32_t level = 0;; ++level) {
    if (s.empty()) return partialSendStatus::cleared;
    TcpReader r(&s);
    s.unoffered = false;
    const PayloadStatsResult st = r.PayloadStats();
    const CaptureTime t = rt::At(s.packets, st.readablePackets - size_t{1}).pkt->Timestamp;
    offer(isRequest, t, &r);
    processingResponse = !isRequest;
    if (s.size() != st.totalPackets) return s.empty() ? partialSendStatus::cleared : partialSendStatus::sent;
    if (!force && st.totalPackets - st.readablePackets <= kMaxUnreadableBehindGap) {
      return level == 0 ? partialSendStatus::fail : partialSendStatus::sent;
    }
    // The handler cannot consume the readable run and it may not wait any
    // longer: drop it and tell the handler.
    s.dropFront(st.readablePackets);
    Counters().runs_dropped.Add();
    offer(isRequest, t, nullptr);
    if (s.empty()) return partialSendStatus::cleared;
    force = false;
  }
}

void tcpConnection::release() {
  handler_.reset();
  request.clear();
  response.clear();
  account();
}

void tcpConnection::close() {
  uint32_t st = syncStatus_.load(std::memory_order_acquire);
  if (st == kSyncStatusSync) {
    if (handler_ != nullptr) {
      // A fault of the handler here is swallowed: the connection is released all the same.
      try {
        pushFIN();
        handler_->OnClear();
        processingResponse = false;
      } catch (...) {
      }
    }
    release();
    syncStatus_.store(kSyncStatusClosed, std::memory_order_release);
    return;
  }
  if (st == kSyncStatusAsync && syncStatus_.compare_exchange_strong(st, kSyncStatusClosing)) {
    // Waits while the worker's queue is full; the worker ends the connection
    // once it reaches the marker.
    workers_->Close(*this);
  }
}

void tcpConnection::setAsyncMode(const std::shared_ptr<AsyncWorkers>& workers) {
  if (workers == nullptr || syncStatus() != kSyncStatusSync) return;
  workers_ = workers;
  disown();  // the worker claims what the connection holds when it takes it over
  syncStatus_.store(kSyncStatusAsync, std::memory_order_release);
  if (!workers_->Adopt(*this)) {
    // The pool was shut down: the connection stays with the capture task.
    syncStatus_.store(kSyncStatusSync, std::memory_order_release);
    workers_.reset();
    adopted();
  }
}

bool tcpConnection::enqueue(const pkt::TcpPacket& p) {
  if (workers_ == nullptr) return false;
  return workers_->Enqueue(*this, p);
}

// One queued segment. A wait runs while a partial message is stored: more of
// the same direction marks news for the next re-offer, the other direction
// starts a new first wait, and a segment that leaves nothing stored ends it.
void tcpConnection::asyncSegment(const pkt::TcpPacket& p) {
  const bool dirReq = p.IsRequest;
  // The record and payload belong to the worker's batch: copied only when
  // the segment stays stored.
  asyncSegmentDone(dirReq, pushPacket(p));
}

void tcpConnection::asyncSegment(PacketPtr p) {
  const bool dirReq = p->pkt.IsRequest;
  asyncSegmentDone(dirReq, pushPacket(std::move(p)));
}

void tcpConnection::asyncSegmentDone(bool dirReq, bool pending) {
  const bool waiting = wait_ > rt::Duration{0};
  if (!waiting) {
    if (pending) {
      inRequest_ = dirReq;
      wait_ = kAsyncFirstWait;
      newStuff_ = false;
    }
    return;
  }
  if (pending && dirReq == inRequest_) {
    newStuff_ = true;
  } else if (pending) {
    inRequest_ = dirReq;
    wait_ = kAsyncFirstWait;
    newStuff_ = false;
  } else {
    inRequest_ = dirReq;
    wait_ = rt::Duration{0};
    newStuff_ = false;
  }
}

// The wait passed: re-offer the stored partial message when more of it
// arrived, or force it after the longest wait; otherwise wait twice as long.
// So a quiet connection's partial message is offered again after 200 ms if
// more of it came, and forced after waits of 200, 400, ... 6400 ms.
void tcpConnection::asyncWaitPassed() {
  if (!newStuff_ && wait_ <= kAsyncForceAfter) {
    wait_ *= 2;
    return;
  }
  switch (sendPartialPayload(inRequest_, wait_ > kAsyncForceAfter)) {
    case partialSendStatus::fail:
      wait_ *= 2;
      break;
    case partialSendStatus::sent:
      wait_ = kAsyncFirstWait;
      break;
    case partialSendStatus::cleared:
      wait_ = rt::Duration{0};
      break;
    default:
      throw rt::Fault("sendPartialPayload unknown res");
  }
  newStuff_ = false;
}

void tcpConnection::asyncEnd() {
  try {
    if (handler_ != nullptr) {
      pushFIN();
      handler_->OnClear();
      processingResponse = false;
    }
  } catch (...) {
  }
  release();
  ended_ = true;
}

}  // namespace qx::sniffer
