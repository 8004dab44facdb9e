// The turn-taking of one arriving segment: where its bytes go, and what of
// the other direction, or of both, is handed over or flushed first.
#include <utility>

#include "agents/proto/tcp/sniffer/sniffer_counters.h"
#include "agents/proto/tcp/sniffer/stream_order.h"
#include "agents/proto/tcp/sniffer/tcp_connection.h"
#include "log/log.h"

namespace qx::sniffer {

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

// What a segment's handling needs after a handler call, taken before any:
// the handler may drop the stored segment, and with it an owned record.
struct tcpConnection::Arriving {
  bool isReq;
  bool syn;
  uint32_t seq;
  uint32_t ack;
  uint32_t len;
  CaptureTime ts;

  explicit Arriving(const pkt::TcpPacket& p)
      : isReq(p.IsRequest),
        syn((p.Flags & pkt::kTcpSyn) != 0),
        seq(p.Seq),
        ack(p.AckSeq),
        len(static_cast<uint32_t>(p.Payload.size())),
        ts(p.Timestamp) {}
  uint32_t end() const { return seq + len; }
};

// The other side has spoken, and this segment acknowledges only what the
// other side sent: nothing of this side was missed. A client that pipelines
// requests and its server talk at once, so their segments cross in flight;
// what either side has stored of an unfinished message stays stored. What
// the acknowledgement says the capture lost of the other direction becomes
// a hole, and the messages the other direction completed meanwhile are
// handed over first, in capture order.
inline void tcpConnection::crossTurn(const Arriving& a) {
  tcpStream& self = a.isReq ? request : response;
  tcpStream& other = a.isReq ? response : request;
  other.AckedUpTo(a.ack);
  if (!other.held.empty()) {
    const size_t before = other.size();
    Settle(other, false);
    if (other.size() != before) other.unoffered = true;
  }
  if (other.unoffered) _sendPartialPayload(!a.isReq, false);
  if (a.isReq && processingResponse) handler_->OnReset();
  self.lastAck = a.ack;
}

// Inlined into both pushPacket: a segment costs no calls of its own before
// its offer.
[[gnu::always_inline]] inline bool tcpConnection::pushImpl(const pkt::TcpPacket* p, PacketPtr owned) {
  if (handler_ == nullptr) return false;  // closed
  const Arriving a(*p);
  // A stored segment always has payload: the reader's progress accounting
  // relies on it. The sniffer never hands over empty non-SYN segments.
  if (a.len == 0 && !a.syn) return false;
  tcpStream& self = a.isReq ? request : response;
  tcpStream& other = a.isReq ? response : request;

  // A resent SYN (or SYN-ACK) of the conversation under way changes nothing.
  if (a.syn && self.synced && a.seq == self.isn) return false;
  // A retransmission of bytes already handed over (or given up) is dropped,
  // whatever came in between: its messages must not be decoded twice. A SYN
  // with another sequence number starts over.
  const Arrival arrival = a.syn ? Arrival::kNew : ArrivalOf(self, a.seq, a.end());
  if (arrival == Arrival::kOld) {
    Counters().retransmissions_dropped.Add();
    return false;
  }
  // Where both directions began with their SYN the conversation's numbers
  // are known: a segment outside them, or acknowledging what the other side
  // cannot have sent, is an earlier conversation's and takes no part (its
  // bytes are no loss of this one's, nor its acknowledgement a gap). An
  // acknowledgement that this side sent last already was taken.
  if (arrival == Arrival::kForeign ||
      (self.lastAck != a.ack && !a.syn && self.synced && other.synced && !other.Acknowledges(a.ack))) {
    Counters().foreign_segments_dropped.Add();
    return false;
  }
  bool ordered = true;  // checked against the direction's stored data (not after a flush)
  if (!other.empty() || self.lastAck != a.ack || (a.isReq && processingResponse)) {
    if (!a.syn && other.Acknowledges(a.ack)) {
      crossTurn(a);
    } else {
      flushTurn(a);
      ordered = false;
    }
  }
  if (ordered) {
    if (streamLengthLimit_ > 0 && self.stored() >= static_cast<uint64_t>(streamLengthLimit_)) limitLength(a.isReq);
    if (arrival == Arrival::kUnrelated) restart(a.isReq);
  }
  if (a.syn) {
    synSeen(a);
    return false;
  }
  if (!a.isReq) {
    if (!request.Acknowledges(a.ack)) {
      discardResponse(a);
      return false;
    }
    // The server took in request bytes the capture has not seen (beyond a
    // FIN's): requests may have been lost where no later request bytes show
    // the gap yet.
    if (a.ack - request.nextSeq - 2 < 0x7fffffffu) response.peerLoss = true;
  }
  return store(a, p, std::move(owned));
}

void tcpConnection::flushTurn(const Arriving& a) {
  tcpStream& self = a.isReq ? request : response;
  tcpStream& other = a.isReq ? response : request;
  // A turn change that may have missed data of the other side, or the
  // first one seen: the stored data of both directions is flushed.
  if (!self.empty() || !other.empty()) {
    const bool selfHeld = !self.empty();
    pushFIN();
    if (a.isReq) {
      handler_->OnReset();
      processingResponse = false;
      request.Forget();
    } else if (selfHeld || processingResponse) {
      handler_->OnReset();
      processingResponse = false;
    }
  } else if (a.isReq || processingResponse) {
    // Nothing stored: a request while no response is being processed, or a
    // response while one is, flushes when it acknowledges something new.
    if (a.isReq != processingResponse && self.lastAck != a.ack) pushFIN();
    handler_->OnReset();
    processingResponse = false;
  }
  other.clear();
  self.lastAck = a.ack;
}

// The direction holds stream-length-limit segments. What the handler can
// read now is offered; what it still waits for (a message longer than the
// limit's segments) is kept, its segments joined into fewer entries, so that
// the limit bounds the entries and not a message's length (the decoder bounds
// that, and the held-bytes budget all of them). Only a direction that still
// has too many entries (gaps each with a few segments behind them) gives its
// stored data up as at a forced offer.
void tcpConnection::limitLength(bool isRequest) {
  tcpStream& s = isRequest ? request : response;
  Counters().stream_limit_flushes.Add();
  if (s.unoffered) _sendPartialPayload(isRequest, false);
  const uint64_t limit = static_cast<uint64_t>(streamLengthLimit_);
  if (s.stored() < limit) return;
  Compact(s, limit, !isRequest);
  if (s.stored() >= limit) _sendPartialPayload(isRequest, true);
}

// The segment's sequence numbers lie nowhere near its direction's: another
// conversation on the same client endpoint. Everything stored is flushed,
// and the direction starts over with it.
void tcpConnection::restart(bool isRequest) {
  pushFIN();
  handler_->OnClear();
  processingResponse = false;
  request.Forget();
  if (!isRequest) response.Forget();
}

void tcpConnection::synSeen(const Arriving& a) {
  tcpStream& self = a.isReq ? request : response;
  pushFIN();
  handler_->OnClear();
  processingResponse = false;
  self.Synchronise(a.seq);
  if (a.isReq) response.Forget();  // a new connection: the server's numbers come with its SYN-ACK
}

// The response acknowledges request data that cannot be the request's
// (before what was seen, or further beyond it than a receive window), or
// none was seen since the connection lost track of it: what it answers is
// unknown.
void tcpConnection::discardResponse(const Arriving& a) {
  if (!response.empty() || !request.empty()) {
    log::Printf("pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d cntOtherPackets=%d",
                request.seen ? request.nextSeq : 0, a.ack, response.stored(), response.stored(), request.stored());
  }
  Counters().ack_mismatch_resets.Add();
  pushFIN();
  handler_->OnReset();
  processingResponse = false;
  request.Forget();
}

[[gnu::always_inline]] inline bool tcpConnection::store(const Arriving& a, const pkt::TcpPacket* p,
                                                       PacketPtr&& owned) {
  tcpStream& self = a.isReq ? request : response;
  const bool fresh = !self.seen;
  self.Saw(a.seq, a.end());
  const size_t before = self.size();
  // A direction that starts without its SYN starts anywhere in its stream
  // (the capture began, or lost track of it, mid-conversation): the handler
  // finds where its messages start.
  if (fresh && !self.synced) self.unknownStart = true;
  Placed placed;
  if (a.seq == self.delivered && self.held.empty()) {
    // In order with nothing held, the common case: all of it is handed over.
    if (owned == nullptr) placed.borrowed = before;
    self.append(StoredPacket(p, std::move(owned)));
  } else {
    placed = Place(self, *p, std::move(owned));
    if (!placed.stored) {
      // Every byte is held already.
      Counters().retransmissions_dropped.Add();
      return false;
    }
    if (!self.held.empty()) Settle(self, false);
  }
  if (before == 0 && self.size() > 0) {
    // The first bytes of a message are offered at once: nothing was handed
    // over before them.
    TcpReader r(&self);
    self.unoffered = false;
    const size_t offered = self.size();
    bool consumed = false;
    try {
      consumed = offer(a.isReq, a.ts, &r);
    } catch (...) {
      // The fault ends this capture, and the connection is still closed (and
      // flushed) later: no stored entry may point into the capture buffer by then.
      for (size_t i = 0; i < self.size(); ++i) self.own(i);
      throw;
    }
    if (consumed) self.clearDelivered();
    // The handler gives entries back from the front only.
    const size_t gone = offered - self.size();
    placed.borrowed = placed.borrowed != kNotBorrowed && placed.borrowed >= gone ? placed.borrowed - gone
                                                                                  : kNotBorrowed;
  } else if (self.size() != before) {
    self.unoffered = true;
  }
  if (placed.borrowed != kNotBorrowed) self.own(placed.borrowed);
  processingResponse = !a.isReq;
  return !self.empty();
}

}  // namespace qx::sniffer
