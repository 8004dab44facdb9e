// One direction of one client connection: the bytes handed over to the
// protocol handler and not consumed yet, in sequence order, and the segments
// that arrived ahead of a gap and wait for the bytes before them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"

namespace qx::sniffer {

// An owned copy of a segment: the record with its payload moved into memory
// of its own, marked Saved. Made once per segment that has to outlive the
// capture callback (a segment that stays stored, or one queued to a
// connection's own task); never copied again afterwards.
// Record and payload share one allocation: the payload bytes follow the record.
struct SavedPacket {
  pkt::TcpPacket pkt;
};
struct SavedPacketDeleter {
  void operator()(SavedPacket* p) const noexcept;
};
using PacketPtr = std::unique_ptr<SavedPacket, SavedPacketDeleter>;

PacketPtr CopyPacket(const pkt::TcpPacket& p);

// A stored entry: the bytes of a segment that are kept (all of its payload,
// or the part that was new when it arrived), or a hole: bytes of the stream
// that were lost, from its sequence number up to the next entry's (a hole is
// never the last entry). A segment's record is the caller's (only for the
// duration of the call that stores it) or an owned copy.
struct StoredPacket {
  const pkt::TcpPacket* pkt = nullptr;  // none for a hole
  PacketPtr owned;                      // owner of *pkt when set
  const uint8_t* data = nullptr;        // the bytes kept, within the record's payload
  uint32_t size = 0;                    // how many
  uint32_t seq = 0;                     // sequence number of the first byte kept, or of the hole

  StoredPacket() = default;
  StoredPacket(const pkt::TcpPacket* p, PacketPtr o)
      : pkt(p), owned(std::move(o)), data(p->Payload.data()), size(static_cast<uint32_t>(p->Payload.size())),
        seq(p->Seq) {}
  static StoredPacket Hole(uint32_t seq) {
    StoredPacket h;
    h.seq = seq;
    return h;
  }

  bool isHole() const { return pkt == nullptr; }
  // Bytes kept (none for a hole).
  uint32_t len() const { return size; }
  std::span<const uint8_t> bytes() const { return {data, size}; }
  // Sequence number after the segment's bytes.
  uint32_t end() const { return seq + size; }
  // Keeps only the bytes from sequence number `from` up to `to`.
  void keep(uint32_t from, uint32_t to) {
    data += from - seq;
    size = to - from;
    seq = from;
  }

};

// Sequence-number arithmetic modulo 2^32 (RFC 1982): a is before b when b
// lies less than 2^31 ahead of it.
inline bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// The entries handed over, in order: a vector read from `head_` on, so that
// giving entries back from the front (the handler consuming them, a run it
// cannot read being dropped) costs what is given back, not a move of every
// entry behind it. A forced offer over a long run of unreadable pieces gives
// back one piece at a time. The dead front is reclaimed once it is as long
// as what lives behind it, and whenever nothing is left.
class HandedOver {
 public:
  HandedOver() = default;
  HandedOver(HandedOver&& o) noexcept { *this = std::move(o); }
  HandedOver& operator=(HandedOver&& o) noexcept {
    if (this == &o) return *this;
    v_ = std::move(o.v_);
    head_ = o.head_;
    sync();
    o.v_.clear();
    o.head_ = 0;
    o.sync();
    return *this;
  }
  HandedOver(const HandedOver&) = delete;
  HandedOver& operator=(const HandedOver&) = delete;

  // Reads go through the two pointers only: as cheap as a vector's.
  size_t size() const { return static_cast<size_t>(last_ - first_); }
  bool empty() const { return last_ == first_; }
  StoredPacket& operator[](size_t i) { return first_[i]; }
  const StoredPacket& operator[](size_t i) const { return first_[i]; }
  StoredPacket* begin() { return first_; }
  StoredPacket* end() { return last_; }
  const StoredPacket* begin() const { return first_; }
  const StoredPacket* end() const { return last_; }

  void push_back(StoredPacket&& sp) {
    if (v_.size() < v_.capacity()) {
      v_.push_back(std::move(sp));  // in place: the pointers stay valid
      ++last_;
      return;
    }
    v_.push_back(std::move(sp));
    sync();
  }
  void insert(size_t i, StoredPacket sp) {
    v_.insert(v_.begin() + static_cast<std::ptrdiff_t>(head_ + i), std::move(sp));
    sync();
  }
  // Replaces the entries [i, j) (i < j <= size()) by one.
  void replace(size_t i, size_t j, StoredPacket sp) {
    auto first = v_.begin() + static_cast<std::ptrdiff_t>(head_ + i);
    *first = std::move(sp);
    v_.erase(first + 1, first + static_cast<std::ptrdiff_t>(j - i));
    sync();
  }
  // Keeps the memory for reuse.
  void clear() {
    v_.clear();
    head_ = 0;
    first_ = last_ = v_.data();
  }
  // Gives back the first k entries (k <= size()); their owned copies are
  // freed now.
  void dropFront(size_t k) {
    for (size_t j = 0; j < k; ++j) first_[j] = StoredPacket();
    head_ += k;
    if (head_ == v_.size()) {
      clear();
      return;
    }
    if (2 * head_ >= v_.size()) {
      v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    sync();
  }

 private:
  void sync() {
    first_ = v_.data() + head_;
    last_ = v_.data() + v_.size();
  }

  std::vector<StoredPacket> v_;
  size_t head_ = 0;                // entries before it were given back
  StoredPacket* first_ = nullptr;  // v_'s entry at head_
  StoredPacket* last_ = nullptr;   // v_'s end
};

struct tcpStream {
  // The most data, in sequence numbers, that counts as this stream's around
  // what was seen: a segment further away belongs to another conversation,
  // and an acknowledgement further back is not taken for one of this
  // stream's.
  static constexpr uint32_t kSeenWindow = 1u << 30;
  // How far an acknowledgement of the other direction may lie beyond the
  // data seen of this one: bytes the peer took in that the capture never
  // saw (their segments were lost before the capture point). A sender has
  // at most a receive window in flight, and Linux's largest autotuned
  // receive buffer is 6 MiB; an acknowledgement further ahead belongs to
  // something else.
  static constexpr uint32_t kUnseenAckWindow = 16u << 20;

  // Handed over: every byte from the oldest one the handler has not
  // consumed up to `delivered`, in order, segments and holes (never a hole
  // last). The handler's reader sees these only.
  HandedOver packets;
  // Ahead of a gap: owned copies in ascending order, each byte once, all
  // beyond `delivered`.
  std::vector<StoredPacket> held;
  uint32_t lastAck = 0;  // AckSeq of the segment that last changed the turn here

  // The data of this direction seen since the connection last lost track of
  // it: sequence numbers from firstSeq up to nextSeq; everything before
  // `delivered` was handed over (or given up as a hole). Nothing is known
  // while seen is false.
  bool seen = false;
  uint32_t firstSeq = 0;
  uint32_t nextSeq = 0;
  uint32_t delivered = 0;
  // The furthest the other side acknowledged of this direction (when
  // acked): bytes before it that never arrived will not come any more.
  bool acked = false;
  uint32_t ackedTo = 0;
  // The direction began with a SYN of sequence number `isn`: its bytes start
  // at isn + 1, and the sender cannot have sent many more than twice what
  // the receiver took in (SynchronisedReach).
  bool synced = false;
  uint32_t isn = 0;
  uint32_t reach = 0;  // SynchronisedReach as of the last data seen or acknowledged
  // Bytes were handed over that the handler has not been offered yet.
  bool unoffered = false;
  // The direction started without its SYN, or started over after the
  // connection lost track of it: its first bytes lie anywhere in its stream,
  // as after a hole of unknown length. The handler takes the mark
  // (TcpReader::TakeUnknownStart) and finds where its messages start.
  bool unknownStart = false;
  // A segment of this direction acknowledged bytes of the other that the
  // capture has not seen (TcpReader::TakePeerLoss).
  bool peerLoss = false;
  // Set while an offer must not wait: what the handler cannot read of the
  // stored bytes now will be dropped, so it gives up the message it is in.
  bool final = false;
  // Memory of the owned copies stored (a borrowed record holds none).
  size_t heldBytes = 0;
  // Holes among the entries handed over.
  size_t holes = 0;

  // Entries the handler reads.
  size_t size() const { return packets.size(); }
  // Nothing stored, handed over or held.
  bool empty() const { return packets.empty() && held.empty(); }
  // Segments stored, handed over or held.
  size_t stored() const { return packets.size() + held.size(); }

  // Appends a segment to what is handed over, and moves `delivered` past it.
  void append(StoredPacket&& sp) {
    heldBytes += heldBy(sp);
    delivered = sp.end();
    packets.push_back(std::move(sp));
  }
  // Appends a hole from `delivered` up to `to`; a segment that starts at `to`
  // must follow.
  void appendHole(uint32_t to) {
    packets.push_back(StoredPacket::Hole(delivered));
    ++holes;
    delivered = to;
  }
  // The length of the hole at index k.
  uint32_t holeLen(size_t k) const { return k + 1 < packets.size() ? packets[k + 1].seq - packets[k].seq : 0; }
  // Stores a segment at index i of what is handed over (tests build streams so).
  void insert(size_t i, StoredPacket sp) {
    if (i == packets.size()) {
      append(std::move(sp));
      return;
    }
    heldBytes += heldBy(sp);
    packets.insert(i, std::move(sp));
  }
  // Replaces the borrowed record at index i by an owned copy of the bytes kept.
  void own(size_t i) {
    StoredPacket& sp = packets[i];
    if (sp.owned != nullptr || sp.isHole()) return;
    pkt::TcpPacket rec = *sp.pkt;
    rec.Seq = sp.seq;
    rec.Payload = sp.bytes();
    sp.owned = CopyPacket(rec);
    sp.pkt = &sp.owned->pkt;
    sp.data = sp.pkt->Payload.data();
    heldBytes += heldBy(sp);
  }
  // Drops every entry handed over; keeps the array's memory for reuse.
  void clearDelivered() {
    if (held.empty()) {
      heldBytes = 0;  // every owned copy was among them
    } else {
      for (const StoredPacket& sp : packets) heldBytes -= heldBy(sp);
    }
    packets.clear();
    holes = 0;
  }
  // Drops everything stored.
  void clear() {
    packets.clear();
    held.clear();
    heldBytes = 0;
    holes = 0;
  }
  // Drops the first k entries handed over.
  void dropFront(size_t k) {
    if (k == 0) return;
    for (size_t j = 0; j < k; ++j) {
      heldBytes -= heldBy(packets[j]);
      holes -= packets[j].isHole();
    }
    packets.dropFront(k);
  }
  // Stores an owned copy at index i of the held segments.
  void hold(size_t i, StoredPacket sp) {
    heldBytes += heldBy(sp);
    held.insert(held.begin() + static_cast<std::ptrdiff_t>(i), std::move(sp));
  }
  // Replaces the segments [i, j) handed over (i < j, each continuing the
  // one before) by one owned copy of their bytes, with the latest capture
  // time among them, or with the first one's (`first`).
  void join(size_t i, size_t j, bool first);
  // The same for held segments.
  void joinHeld(size_t i, size_t j, bool first);
  // Moves the first held segment to the end of what is handed over.
  void release() {
    StoredPacket sp = std::move(held.front());
    held.erase(held.begin());
    heldBytes -= heldBy(sp);
    append(std::move(sp));
  }

  // Records data [seq, end) as seen; a SYN records the empty range at its
  // sequence number + 1. Starting over, nothing is handed over yet.
  void Saw(uint32_t seq, uint32_t end) {
    if (!seen) {
      seen = true;
      firstSeq = delivered = seq;
      nextSeq = end;
      acked = false;
      return;
    }
    if (SeqBefore(nextSeq, end)) nextSeq = end;
    if (SeqBefore(seq, firstSeq)) firstSeq = seq;
    if (nextSeq - firstSeq > kSeenWindow) firstSeq = nextSeq - kSeenWindow;
    if (synced) reach = SynchronisedReach();
  }
  // The direction begins with a SYN of sequence number isn.
  void Synchronise(uint32_t synSeq) {
    Forget();
    Saw(synSeq + 1, synSeq + 1);
    synced = true;
    isn = synSeq;
    reach = SynchronisedReach();
  }
  // Forgets what was seen (the connection lost track of this direction),
  // and the segments held ahead of a gap.
  void Forget() {
    seen = false;
    acked = false;
    synced = false;
    for (const StoredPacket& sp : held) heldBytes -= heldBy(sp);
    held.clear();
  }
  // Whether an acknowledgement number of the other direction acknowledges
  // only data of this one that was seen, or that was sent beyond it and never
  // captured: not before firstSeq, at most kUnseenAckWindow beyond nextSeq.
  // A direction that began with its SYN takes acknowledgements only within
  // SynchronisedReach of its start.
  bool Acknowledges(uint32_t ack) const {
    if (synced) return ack - firstSeq <= reach;
    return seen && ack - firstSeq <= nextSeq - firstSeq + kUnseenAckWindow;
  }
  // How far beyond its first byte a direction that began with its SYN may
  // have sent: a sender has at most a congestion window in flight beyond
  // what the receiver acknowledged, and that window grows by at most what
  // was acknowledged (slow start doubles it each round trip), so the bytes
  // sent are at most twice those taken in, plus an initial window
  // (kInitialReach, generously). Segments and acknowledgements beyond it
  // belong to another conversation on the same endpoints (an earlier
  // connection's late segments after the client port was reused), not to
  // bytes the capture lost.
  static constexpr uint32_t kInitialReach = 256u << 10;
  uint32_t SynchronisedReach() const {
    const uint32_t seenTo = acked && SeqBefore(nextSeq, ackedTo) ? ackedTo : nextSeq;
    const uint64_t reach = 2 * uint64_t{seenTo - firstSeq} + kInitialReach;
    return static_cast<uint32_t>(std::min<uint64_t>(reach, kSeenWindow));
  }
  // Notes an acknowledgement of this direction by the other side.
  void AckedUpTo(uint32_t ack) {
    if (!acked || SeqBefore(ackedTo, ack)) ackedTo = ack;
    acked = true;
    if (synced) reach = SynchronisedReach();
  }

 private:
  static size_t heldBy(const StoredPacket& sp) {
    return sp.owned != nullptr ? sizeof(SavedPacket) + sp.pkt->Payload.size() : 0;
  }
};

}  // namespace qx::sniffer
