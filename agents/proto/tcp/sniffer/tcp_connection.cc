#include "agents/proto/tcp/sniffer/tcp_connection.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "agents/proto/tcp/sniffer/async_workers.h"
#include "agents/proto/tcp/sniffer/counters.h"
#include "core/runtime/fault.h"
#include "log/log.h"

namespace qx::sniffer {

std::shared_ptr<tcpConnection> tcpConnection::New(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler,
                                                  int64_t streamLengthLimit) {
  return std::make_shared<tcpConnection>(key, std::move(handler), streamLengthLimit);
}

tcpConnection::tcpConnection(uint64_t k, std::unique_ptr<TcpConnectionHandler> handler, int64_t streamLengthLimit)
    : key(k), handler_(std::move(handler)), streamLengthLimit_(streamLengthLimit) {}

bool tcpConnection::offer(bool isRequest, CaptureTime t, TcpReader* r) {
  return isRequest ? handler_->OnRequest(t, r) : handler_->OnResponse(t, r);
}

bool tcpConnection::pushPacket(const pkt::TcpPacket& p) { return pushImpl(&p, nullptr); }

bool tcpConnection::pushPacket(PacketPtr p) {
  if (p == nullptr) return false;
  const pkt::TcpPacket* rec = &p->pkt;
  return pushImpl(rec, std::move(p));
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
  size_t n = self.size();
  size_t i = 0;

  if (!other.empty() || self.lastAck != ack || (isReq && processingResponse)) {
    // Turn change: the other side has spoken, or this side answers a new
    // acknowledgement number.
    const bool selfHeld = !self.empty();
    if (!isReq && !isSyn && !selfHeld && !other.empty()) {
      // The server's first answer to a request that spans several segments:
      // offer the whole request, then handle this segment as the first of the
      // response direction, so that the request is paired with its response
      // (ending the flush here would report it without the response).
      offerAll(true);
    } else if (selfHeld || !other.empty()) {
      pushFIN();
      if (isReq) {
        handler_->OnReset();
        processingResponse = false;
        nextSequenceNumber = 0;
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
    self.lastSeq = seq;
    i = 0;
  } else {
    if (streamLengthLimit_ > 0 && n >= static_cast<uint64_t>(streamLengthLimit_)) {
      // A forced offer always removes at least the readable run.
      Counters().stream_limit_flushes.Add();
      sendPartialPayload(isReq, true);
      n = self.size();
    }
    if (n == 0) {
      // A retransmission of data already handed over.
      if (self.lastSeq != 0 && seq == self.lastSeq) return false;
      self.lastSeq = seq;
      i = 0;
    } else if (seq > self.packets.back().pkt->Seq) {
      self.lastSeq = seq;
      i = n;
    } else {
      auto it = std::lower_bound(self.packets.begin(), self.packets.end(), seq,
                                 [](const StoredPacket& s, uint32_t v) { return s.pkt->Seq < v; });
      if (it->pkt->Seq == seq) return false;  // duplicate
      i = static_cast<size_t>(it - self.packets.begin());
      if (i == 0) {
        // It would go before everything stored: flush and restart with it alone.
        pushFIN();
        handler_->OnClear();
        processingResponse = false;
        other.clear();
        nextSequenceNumber = 0;
      }
    }
  }

  if (isSyn) {
    pushFIN();
    handler_->OnClear();
    processingResponse = false;
    if (isReq) nextSequenceNumber = seq + 1;
    return false;
  }

  if (!isReq && nextSequenceNumber != ack) {
    // The response does not acknowledge exactly the request data seen.
    if (!self.empty() || !other.empty()) {
      log::Printf("pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d cntOtherPackets=%d",
                  nextSequenceNumber, ack, i, n, request.size());
    }
    Counters().ack_mismatch_resets.Add();
    pushFIN();
    handler_->OnReset();
    processingResponse = false;
    nextSequenceNumber = 0;
    return false;
  }

  self.packets.insert(self.packets.begin() + static_cast<std::ptrdiff_t>(i), StoredPacket{p, std::move(owned)});
  if (i == 0) {
    // The first segment of a message is offered at once; the direction was
    // empty, so it is the only stored segment.
    TcpReader r(&self);
    bool consumed = false;
    try {
      consumed = offer(isReq, ts, &r);
    } catch (...) {
      // The fault ends this capture, and the connection is still closed (and
      // flushed) later: the stored segment must not point into the capture
      // buffer by then.
      if (!self.empty() && self.packets[0].owned == nullptr) {
        self.packets[0].owned = CopyPacket(*self.packets[0].pkt);
        self.packets[0].pkt = &self.packets[0].owned->pkt;
      }
      throw;
    }
    if (consumed) self.clear();
  }
  // i == 0: the segment was alone, so it is still stored exactly when the
  // direction is not empty; otherwise nobody was asked.
  const bool stored = i == 0 ? !self.empty() : true;
  if (stored && self.packets[i].owned == nullptr) {
    StoredPacket& s = self.packets[i];
    s.owned = CopyPacket(*s.pkt);
    s.pkt = &s.owned->pkt;
  }

  if (isReq) {
    response.clear();
    processingResponse = false;
    const uint32_t e = seq + payloadLen;
    if (e < seq) {
      nextSequenceNumber = e;  // wrapped past 2^32
    } else {
      nextSequenceNumber = std::max(nextSequenceNumber, e);
    }
  } else {
    request.clear();
    processingResponse = true;
  }
  return stored;
}

void tcpConnection::offerAll(bool isRequest) {
  tcpStream& s = isRequest ? request : response;
  while (!s.empty()) {
    if (sendPartialPayload(isRequest, true) == partialSendStatus::cleared) break;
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
  return _sendPartialPayload(isRequest, force);
}

// One offer, and while a run has to be dropped, the offers of the runs behind
// it (at most one per stored segment, so the loop is bounded).
partialSendStatus tcpConnection::_sendPartialPayload(bool isRequest, bool force) {
  tcpStream& s = isRequest ? request : response;
  for (uint32_t level = 0;; ++level) {
    if (s.empty()) return partialSendStatus::cleared;
    TcpReader r(&s);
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
    s.packets.erase(s.packets.begin(), s.packets.begin() + st.readablePackets);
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
    workers_->Close(shared_from_this());
  }
}

void tcpConnection::setAsyncMode(const std::shared_ptr<AsyncWorkers>& workers) {
  if (workers == nullptr || syncStatus() != kSyncStatusSync) return;
  workers_ = workers;
  syncStatus_.store(kSyncStatusAsync, std::memory_order_release);
  if (!workers_->Adopt(shared_from_this())) {
    // The pool was shut down: the connection stays with the capture task.
    syncStatus_.store(kSyncStatusSync, std::memory_order_release);
    workers_.reset();
  }
}

bool tcpConnection::enqueue(PacketPtr p) {
  if (workers_ == nullptr || p == nullptr) return false;
  return workers_->Enqueue(shared_from_this(), std::move(p));
}

// One queued segment. A wait runs while a partial message is stored: more of
// the same direction marks news for the next re-offer, the other direction
// starts a new first wait, and a segment that leaves nothing stored ends it.
void tcpConnection::asyncSegment(PacketPtr p) {
  const bool waiting = wait_ > rt::Duration{0};
  const bool dirReq = p->pkt.IsRequest;
  const bool pending = pushPacket(std::move(p));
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
