// One direction of one client connection: the captured segments that the
// protocol handler has not consumed yet, in ascending sequence order.
#pragma once

#include <cstdint>
#include <memory>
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

// A stored segment: the caller's record (only for the duration of the call
// that stores it) or an owned copy.
struct StoredPacket {
  const pkt::TcpPacket* pkt = nullptr;
  PacketPtr owned;  // owner of *pkt when set

  uint32_t len() const { return static_cast<uint32_t>(pkt->Payload.size()); }
};

// Sequence-number arithmetic modulo 2^32 (RFC 1982): a is before b when b
// lies less than 2^31 ahead of it.
inline bool SeqBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

struct tcpStream {
  // The most data, in sequence numbers, that counts as seen behind the
  // newest: an acknowledgement or a retransmission further back is not taken
  // for one of this stream's.
  static constexpr uint32_t kSeenWindow = 1u << 30;

  std::vector<StoredPacket> packets;  // ascending Seq, each with a non-empty payload
  uint32_t lastAck = 0;               // AckSeq of the segment that last changed the turn here

  // The data of this direction seen since the connection last lost track of
  // it: sequence numbers from firstSeq up to nextSeq. Below doneSeq every
  // byte was handed to the handler or given up. Nothing is known while seen
  // is false.
  bool seen = false;
  uint32_t firstSeq = 0;
  uint32_t nextSeq = 0;
  uint32_t doneSeq = 0;
  // Segments were stored that the handler has not been offered yet.
  bool unoffered = false;
  // Memory of the owned copies stored (a borrowed record holds none).
  size_t heldBytes = 0;

  size_t size() const { return packets.size(); }
  bool empty() const { return packets.empty(); }

  // Stores a segment at index i.
  void insert(size_t i, StoredPacket sp) {
    heldBytes += heldBy(sp);
    packets.insert(packets.begin() + static_cast<std::ptrdiff_t>(i), std::move(sp));
  }
  // Replaces the borrowed record at index i by an owned copy.
  void own(size_t i) {
    StoredPacket& sp = packets[i];
    if (sp.owned != nullptr) return;
    sp.owned = CopyPacket(*sp.pkt);
    sp.pkt = &sp.owned->pkt;
    heldBytes += heldBy(sp);
  }
  // Drops every stored segment; keeps the array's memory for reuse.
  void clear() {
    if (!packets.empty()) passed(packets.back());
    packets.clear();
    heldBytes = 0;
  }
  // Drops the first k stored segments.
  void dropFront(size_t k) {
    if (k == 0) return;
    passed(packets[k - 1]);
    for (size_t j = 0; j < k; ++j) heldBytes -= heldBy(packets[j]);
    packets.erase(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(k));
  }

  // Records data [seq, end) as seen; a SYN records the empty range at its
  // sequence number + 1.
  void Saw(uint32_t seq, uint32_t end) {
    if (!seen) {
      seen = true;
      firstSeq = doneSeq = seq;
      nextSeq = end;
      return;
    }
    if (SeqBefore(nextSeq, end)) nextSeq = end;
    if (SeqBefore(seq, firstSeq)) firstSeq = seq;
    if (nextSeq - firstSeq > kSeenWindow) firstSeq = nextSeq - kSeenWindow;
  }
  // Forgets what was seen (the connection lost track of this direction).
  void Forget() { seen = false; }
  // Whether an acknowledgement number of the other direction acknowledges
  // only data of this one that was seen: at or behind nextSeq, not before firstSeq.
  bool Acknowledges(uint32_t ack) const { return seen && ack - firstSeq <= nextSeq - firstSeq; }
  // Whether data [seq, end) was all handed over or given up already (a
  // retransmission).
  bool Behind(uint32_t seq, uint32_t end) const {
    return seen && !SeqBefore(seq, firstSeq) && !SeqBefore(doneSeq, end);
  }

 private:
  static size_t heldBy(const StoredPacket& sp) {
    return sp.owned != nullptr ? sizeof(SavedPacket) + sp.pkt->Payload.size() : 0;
  }
  // The segment s and everything before it have been handed over.
  void passed(const StoredPacket& s) {
    const uint32_t end = s.pkt->Seq + s.len();
    if (seen && SeqBefore(doneSeq, end)) doneSeq = end;
  }
};

}  // namespace qx::sniffer
