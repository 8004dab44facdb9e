#include "agents/proto/tcp/sniffer/stream_order.h"

#include <algorithm>
#include <utility>

#include "agents/proto/tcp/sniffer/sniffer_counters.h"

namespace qx::sniffer {
namespace {

// The later of two sequence numbers close to each other.
uint32_t SeqMax(uint32_t a, uint32_t b) { return SeqBefore(a, b) ? b : a; }

// An owned copy of the bytes [from, to) of p: the one `owned` holds when
// that is all of p.
StoredPacket Piece(const pkt::TcpPacket& p, PacketPtr& owned, uint32_t from, uint32_t to) {
  if (owned != nullptr && from == p.Seq && to == p.Seq + static_cast<uint32_t>(p.Payload.size())) {
    const pkt::TcpPacket* rec = &owned->pkt;
    return StoredPacket(rec, std::move(owned));
  }
  pkt::TcpPacket rec = p;
  rec.Seq = from;
  rec.Payload = p.Payload.subspan(from - p.Seq, to - from);
  PacketPtr copy = CopyPacket(rec);
  const pkt::TcpPacket* r = &copy->pkt;
  return StoredPacket(r, std::move(copy));
}

// Holds the bytes [from, to) of p that no held segment holds yet, each run
// of them as a segment of its own; answers how many bytes that was.
uint32_t Hold(tcpStream& s, const pkt::TcpPacket& p, PacketPtr& owned, uint32_t from, uint32_t to) {
  // The first held segment that ends after `from`.
  size_t i = static_cast<size_t>(
      std::partition_point(s.held.begin(), s.held.end(),
                           [from](const StoredPacket& h) { return !SeqBefore(from, h.end()); }) -
      s.held.begin());
  uint32_t added = 0;
  for (uint32_t cur = from; SeqBefore(cur, to);) {
    if (i < s.held.size() && SeqBefore(s.held[i].seq, to)) {
      const uint32_t start = s.held[i].seq, end = s.held[i].end();
      if (SeqBefore(cur, start)) {
        s.hold(i++, Piece(p, owned, cur, start));
        added += start - cur;
      }
      cur = SeqMax(cur, end);
      ++i;
      continue;
    }
    s.hold(i, Piece(p, owned, cur, to));
    added += to - cur;
    break;
  }
  return added;
}

}  // namespace

Placed Place(tcpStream& s, const pkt::TcpPacket& p, PacketPtr&& owned) {
  Placed r;
  const uint32_t len = static_cast<uint32_t>(p.Payload.size());
  const uint32_t end = p.Seq + len;
  uint32_t from = p.Seq;
  if (SeqBefore(from, s.delivered)) {
    if (!SeqBefore(s.delivered, end)) return r;  // all of it was handed over
    from = s.delivered;
  }
  uint32_t added = 0;
  if (from == s.delivered) {
    // Handed over up to the first held segment; what lies beyond it is held
    // (as copies: the record is the caller's or the handed-over entry's).
    uint32_t cut = end;
    if (!s.held.empty() && SeqBefore(s.held.front().seq, end)) cut = s.held.front().seq;
    if (cut != end) {
      PacketPtr none;
      added += Hold(s, p, none, cut, end);
    }
    const bool borrowed = owned == nullptr;
    const pkt::TcpPacket* rec = borrowed ? &p : &owned->pkt;
    StoredPacket sp(rec, std::move(owned));
    sp.keep(from, cut);
    if (borrowed) r.borrowed = s.size();
    s.append(std::move(sp));
    added += cut - from;
  } else {
    added = Hold(s, p, owned, from, end);
    if (added > 0) Counters().segments_reordered.Add();
  }
  r.stored = added > 0;
  if (r.stored && added < len) Counters().bytes_trimmed.Add(len - added);
  return r;
}

void Settle(tcpStream& s, bool giveUp) {
  while (!s.held.empty()) {
    StoredPacket& h = s.held.front();
    if (!SeqBefore(s.delivered, h.seq)) {
      // It continues what was handed over.
      s.release();
      continue;
    }
    const uint32_t gapEnd = h.seq;
    const bool acknowledged = s.acked && !SeqBefore(s.ackedTo, gapEnd);
    if (!giveUp && !acknowledged && s.held.size() <= kMaxHeldBehindGap) return;
    const uint32_t lost = gapEnd - s.delivered;
    Counters().holes.Add();
    Counters().hole_bytes.Add(lost);
    s.appendHole(gapEnd);
  }
}

namespace {

// Whether handed-over entry k+1 continues entry k.
bool Continues(const tcpStream& s, size_t k) {
  const StoredPacket& a = s.packets[k];
  const StoredPacket& b = s.packets[k + 1];
  return !a.isHole() && !b.isHole() && b.seq == a.end();
}

// Joins within each run of handed-over segments from entry 1 on: whole runs,
// or (halving) the tail of each run back to the first entry longer than it.
void JoinRuns(tcpStream& s, bool whole, bool first) {
  size_t end = s.size();
  while (end > 1) {
    // The run that ends at `end` (exclusive), not reaching before entry 1.
    if (s.packets[end - 1].isHole()) {
      --end;
      continue;
    }
    size_t start = end - 1;
    uint64_t tail = s.packets[start].len();
    while (start > 1 && Continues(s, start - 1) && (whole || s.packets[start - 1].len() <= tail)) {
      --start;
      tail += s.packets[start].len();
    }
    s.join(start, end, first);
    end = start;
    // Entries before it that continue it stay: they are longer than it.
    while (end > 1 && Continues(s, end - 1)) --end;
  }
}

}  // namespace

void Compact(tcpStream& s, uint64_t limit, bool first) {
  for (size_t i = 0; i < s.held.size();) {
    size_t j = i + 1;
    while (j < s.held.size() && s.held[j].seq == s.held[j - 1].end()) ++j;
    s.joinHeld(i, j, first);
    ++i;
  }
  JoinRuns(s, false, first);
  if (s.stored() >= limit) JoinRuns(s, true, first);
}

}  // namespace qx::sniffer
