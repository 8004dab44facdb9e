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

struct tcpStream {
  std::vector<StoredPacket> packets;  // ascending Seq, each with a non-empty payload
  uint32_t lastAck = 0;               // AckSeq of the segment that last changed the turn here
  uint32_t lastSeq = 0;               // Seq of the last segment that changed the turn, found the direction empty or was appended

  size_t size() const { return packets.size(); }
  bool empty() const { return packets.empty(); }
  // Drops every stored segment; keeps the array's memory for reuse.
  void clear() { packets.clear(); }
};

}  // namespace qx::sniffer
