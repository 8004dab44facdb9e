// A cursor over the bytes handed over for one direction of a client
// connection. The protocol handler never sees segments: it reads bytes
// through a TcpReader, which only ever yields one contiguous run of the
// stream, and keeps its place between calls as an Offset. A run ends at the
// end of what was handed over or at a hole: bytes the capture lost, of which
// only the length is known (HoleAfterRun); the handler moves past a hole
// with SkipPastHole and decides where its messages resume. TrimAndSave and
// Clear give consumed segments back to the reassembly, which is how the
// reassembly learns that the handler made progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "agents/proto/tcp/sniffer/tcp_stream.h"
#include "core/runtime/clock.h"
#include "core/runtime/error.h"

namespace qx::sniffer {

// Capture time of a segment. kZeroTime is the time of the calls that carry no
// segment (the end of a flush); no capture timestamp can produce it.
using CaptureTime = rt::WallTime;
inline constexpr CaptureTime kZeroTime = CaptureTime::min();
inline bool IsZeroTime(CaptureTime t) { return t == kZeroTime; }

struct PayloadStatsResult {
  uint32_t totalPackets = 0;     // segments from the current one to the end
  uint32_t readablePackets = 0;  // segments of the readable run
  uint32_t readableBytes = 0;    // bytes of the readable run
};

// A saved reader position: segment index and byte offset in its payload.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;

  void Reset() {
    packetIx = 0;
    packetOffset = 0;
  }
  bool operator==(const Offset&) const = default;
};

class TcpReader {
 public:
  // A reader at (0, 0) over the direction. The stream outlives the reader.
  explicit TcpReader(tcpStream* stream) : stream_(stream) {}

  // The only error a read answers is rt::ErrEOF(): not enough contiguous
  // bytes are stored yet. It never means damage; the position is left where
  // it was.
  //
  // Fills the whole buffer from the readable run and moves past it, answering
  // the count; when fewer bytes are readable, copies what there is to the
  // front of the buffer and answers (copied, rt::ErrEOF()) without moving.
  // An empty buffer succeeds.
  rt::Result<size_t> Read(std::span<uint8_t> buf);
  // The next byte of the readable run.
  rt::Result<uint8_t> ReadByte();
  // `length` bytes as a little-endian number (bytes past the eighth are
  // consumed but add nothing); all or nothing.
  rt::Result<uint64_t> ReadUnsignedInt_le(uint8_t length);
  // `length` bytes as a big-endian number; a length above 8 faults.
  rt::Result<uint64_t> ReadUnsignedInt_be(uint8_t length);

  // Byte count of the readable run from the position.
  uint32_t RemainingBytes() const;
  // Whether at least n bytes are readable from the position (walks only as
  // far as it needs to).
  bool HasBytes(size_t n) const;
  // Moves n bytes on within the readable run; all or nothing.
  bool Skip(size_t n);
  // The length of the hole at which the readable run from the position ends;
  // 0 when it ends at the end of what was handed over.
  uint32_t HoleAfterRun() const { return stream_->holes == 0 ? 0 : holeAfterRun(); }
  // Moves past the rest of the readable run and the hole that ends it, to the
  // first byte after the hole; false (and no move) when no hole ends the run.
  bool SkipPastHole();
  // The next n bytes as a view into the stored segment and moves past them,
  // when they all lie in the segment at the position; otherwise an empty
  // view, without moving. The view is valid while the segment is stored.
  std::span<const uint8_t> View(size_t n);
  PayloadStatsResult PayloadStats() const;
  // The offer may not wait: what the handler leaves unread is dropped, so
  // it gives up a message that the stored bytes do not complete (and knows
  // where the next one starts when it knows the message's length).
  bool Final() const { return stream_->final; }
  // Whether the direction's bytes start anywhere in its stream (it started
  // without its SYN, or over): true once, as a hole of unknown length
  // before them would be.
  // Whether a segment of this direction stored since the last call
  // acknowledged bytes of the other that the capture has not seen: messages
  // of the other direction may have been lost whole where its stored bytes
  // show no gap yet.
  bool TakePeerLoss() {
    if (!stream_->peerLoss) return false;
    stream_->peerLoss = false;
    return true;
  }
  bool TakeUnknownStart() {
    if (!stream_->unknownStart) return false;
    stream_->unknownStart = false;
    return true;
  }
  // Capture time of the segment that holds the next readable byte; kZeroTime
  // at the end of the stored data or at a gap.
  CaptureTime GetTimestamp() const;
  // The latest capture time of the segments that hold the bytes from `from`
  // up to the position: when a message read from `from` was complete, also
  // when its segments came out of order. kZeroTime when no byte lies between.
  CaptureTime LatestTimestampSince(Offset from) const;
  // Source endpoint of the first stored segment (the client for a request
  // stream). The stream must not be empty.
  std::string GetOrigin() const;

  // Drops the segments before the current one and answers the position
  // relative to the remaining ones: (0, offset).
  Offset TrimAndSave();
  // Moves to a saved position; faults when it is not valid for the stream.
  void Load(Offset o);
  // Drops everything handed over of the direction; the position becomes (0, 0).
  void Clear();

  // Current position (for tests and logs).
  Offset Position() const { return Offset{ix_, offset_}; }

 private:
  void validate() const;
  uint32_t holeAfterRun() const;
  // The walks behind the calls above, for what their inline part, which
  // looks at the current segment only, leaves open.
  bool hasBytesWalk(size_t n) const;
  CaptureTime getTimestampWalk() const;
  CaptureTime latestTimestampWalk(Offset from) const;
  uint32_t remainingBytesWalk() const;

  tcpStream* stream_;
  uint32_t ix_ = 0;
  uint32_t offset_ = 0;
};

// The decoders ask these for every message: what the current segment
// answers is answered here, without a call.

inline bool TcpReader::HasBytes(size_t n) const {
  const tcpStream& s = *stream_;
  if (ix_ < s.size()) {
    const uint32_t len = s.packets[ix_].len();
    if (offset_ <= len && n <= len - offset_) return true;
  }
  return hasBytesWalk(n);
}

inline std::span<const uint8_t> TcpReader::View(size_t n) {
  const tcpStream& s = *stream_;
  if (ix_ >= s.size()) return {};
  const StoredPacket& sp = s.packets[ix_];
  if (offset_ > sp.len() || n > sp.len() - offset_) return {};
  std::span<const uint8_t> v(sp.data + offset_, n);
  offset_ += static_cast<uint32_t>(n);
  return v;
}

inline CaptureTime TcpReader::GetTimestamp() const {
  const tcpStream& s = *stream_;
  if (ix_ < s.size() && offset_ < s.packets[ix_].len()) return s.packets[ix_].pkt->Timestamp;  // a hole holds no byte
  return getTimestampWalk();
}

inline CaptureTime TcpReader::LatestTimestampSince(Offset from) const {
  const tcpStream& s = *stream_;
  // Read from `from` within the current segment: its capture time.
  if (offset_ > 0 && ix_ == from.packetIx && ix_ < s.size() && !s.packets[ix_].isHole()) {
    return s.packets[ix_].pkt->Timestamp;
  }
  return latestTimestampWalk(from);
}

inline uint32_t TcpReader::RemainingBytes() const {
  const tcpStream& s = *stream_;
  // The last entry (never a hole): no run goes on past it.
  if (ix_ + size_t{1} == s.size()) {
    const uint32_t len = s.packets[ix_].len();
    return offset_ < len ? len - offset_ : 0;
  }
  return remainingBytesWalk();
}

}  // namespace qx::sniffer
