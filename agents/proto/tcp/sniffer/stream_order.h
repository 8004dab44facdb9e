// Sequence order within one direction of a connection: what an arriving
// segment's bytes are to what was handed over, storing only its new bytes
// (handed over when they continue the stream, held ahead of a gap
// otherwise), and giving up on gaps that will not fill by turning them into
// holes. The turn-taking between the directions is tcp_connection's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/tcp/sniffer/tcp_stream.h"

namespace qx::sniffer {

// More segments than this held behind a gap make the gap a hole. A segment
// that was only reordered arrives within a few segments (networks reorder
// little; a capture on a multi-queue card reorders within what one poll of
// a queue delivers, at most 64 packets), and a sender resends a lost one
// after three duplicate acknowledgements, within about a window of new
// segments; beyond that the missing bytes were lost before the capture
// point. The other triggers (the peer's acknowledgement, the connection's
// end, forced flushes) usually come first.
inline constexpr size_t kMaxHeldBehindGap = 64;

// What a segment's bytes [seq, end) are to its direction.
enum class Arrival : uint8_t {
  kNew,        // some bytes were not handed over yet (or nothing is known of the direction)
  kOld,        // every byte was handed over (or given up as a hole) already: a retransmission
  kUnrelated,  // nowhere near the direction's bytes: another conversation
  kForeign,    // outside the bytes of a direction that began with its SYN: a segment of an
               // earlier conversation on the same endpoints
};
inline Arrival ArrivalOf(const tcpStream& s, uint32_t seq, uint32_t end) {
  if (!s.seen) return Arrival::kNew;
  if (s.synced) {
    // Nothing lies before the first byte, nor beyond what the sender can have sent.
    if (SeqBefore(seq, s.firstSeq) || end - s.firstSeq > s.reach) return Arrival::kForeign;
    return SeqBefore(s.delivered, end) ? Arrival::kNew : Arrival::kOld;
  }
  const uint32_t d = s.delivered;
  if (!SeqBefore(seq, d)) return seq - d < tcpStream::kSeenWindow ? Arrival::kNew : Arrival::kUnrelated;
  if (d - seq > tcpStream::kSeenWindow) return Arrival::kUnrelated;
  return SeqBefore(d, end) ? Arrival::kNew : Arrival::kOld;
}

inline constexpr size_t kNotBorrowed = SIZE_MAX;

struct Placed {
  bool stored = false;            // some bytes were new
  size_t borrowed = kNotBorrowed;  // index in s.packets of the entry that still borrows the record
};

// Stores the bytes of p that are new to s (the direction must have seen
// p's range, tcpStream::Saw): the part that continues what was handed over
// is appended to it (borrowing p's record unless `owned` holds it), the rest
// is held as owned copies, each byte once. Does not release held segments
// (Settle does).
Placed Place(tcpStream& s, const pkt::TcpPacket& p, PacketPtr&& owned);

// Hands over the held segments that continue what was handed over, and
// turns the gap before the next held one into a hole when it will not fill:
// the other side acknowledged all of it (tcpStream::AckedUpTo), more than
// kMaxHeldBehindGap segments are held, or giveUp is set; until nothing is
// held or a gap may still fill.
void Settle(tcpStream& s, bool giveUp);

// Joins stored segments that continue one another into fewer entries, so
// that the direction stores fewer than `limit` where it can: each run of
// segments handed over (but the first entry, where the handler stands) into
// chunks at least twice as long as the next, so that a long message's bytes
// are copied a few times only, then, where that is not enough, each run
// whole; and each run of held segments. A joined entry keeps the capture
// time of its first segment where a message's start counts (`first`: an
// answer's latency runs to its first byte), else of its latest (a request
// is complete when its last byte came).
void Compact(tcpStream& s, uint64_t limit, bool first);

}  // namespace qx::sniffer
