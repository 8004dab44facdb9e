// The frame loop's common case, inlined where frames are read: the header
// checks, and a plain frame read in place.
#pragma once

#include <cstdint>
#include <span>

#include "agents/proto/cassa/frame.h"
#include "agents/proto/cassa/handlers.h"
#include "agents/proto/tcp/sniffer/reader/tcp_reader.h"

namespace qx::cassa {
namespace detail {

// Why a header is refused, in the order of the checks.
enum class headerFault : uint8_t { kNone, kDirection, kVersion, kStream, kOpcode, kOpcodeDirection, kLength };

// The 9 bytes of a header: the size is part of the type, so every read below
// is at a fixed offset inside it.
using headerBytes = std::span<const uint8_t, kFrameHeaderLen>;

// Reads a header's fields into h, checking them as far as they pass. The
// header is version and direction [byte], flags [byte], stream [short],
// opcode [byte], body length [int].
[[gnu::always_inline]] inline headerFault checkHeader(headerBytes hdr, bool isRequest, frameHeader& h) {
  const uint8_t first = hdr[0];
  if (((first & kDirectionBit) != 0) == isRequest) return headerFault::kDirection;
  h.version = first & static_cast<uint8_t>(~kDirectionBit);
  if (h.version > kMaxVersion) return headerFault::kVersion;
  h.flags = hdr[1];
  h.stream = static_cast<uint16_t>(hdr[2] << 8 | hdr[3]);
  h.opcode = hdr[4];
  h.length = static_cast<uint32_t>(hdr[5]) << 24 | static_cast<uint32_t>(hdr[6]) << 16 |
             static_cast<uint32_t>(hdr[7]) << 8 | static_cast<uint32_t>(hdr[8]);
  if (isRequest && h.stream > kMaxRequestStream) return headerFault::kStream;
  h.desc = lookupOpcode(h.opcode);
  if (h.desc == nullptr) return headerFault::kOpcode;
  if (h.desc->isRequest != isRequest) return headerFault::kOpcodeDirection;
  if (h.length > kMaxBodyLen) return headerFault::kLength;
  return headerFault::kNone;
}

// Flags that change how a body reads: with none of them, the body is the
// message itself.
constexpr uint8_t kBodyFlags = kFlagCompressed | kFlagTracing | kFlagCustomPayload | kFlagWarnings;

// The common frame: its header passes every check, it has none of
// kBodyFlags, and header and body lie whole in the stored segment at the
// reader's position. Read in place with nothing logged; false (and the reader
// not moved) for any other frame, which readFrame then reads as usual.
// *headerInSegment says whether the header lies in that segment.
[[gnu::always_inline]] inline bool readPlainFrame(sniffer::TcpReader& reader, bool isRequest, cassaFrame& out,
                                                  const opcodeDesc*& desc, bool* headerInSegment) {
  const sniffer::Offset start = reader.Position();
  const std::span<const uint8_t> at = reader.View(kFrameHeaderLen);
  *headerInSegment = !at.empty();
  if (at.empty()) return false;
  frameHeader h;
  std::span<const uint8_t> body;
  if (checkHeader(headerBytes(at.data(), kFrameHeaderLen), isRequest, h) != headerFault::kNone ||
      (h.flags & kBodyFlags) != 0 || (h.length > 0 && (body = reader.View(h.length)).empty())) {
    reader.Load(start);
    return false;
  }
  // One segment holds the whole frame: its capture time is the frame's
  // start and its end.
  out.ts = reader.LatestTimestampSince(start);
  out.endTs = out.ts;
  out.body = body;
  out.fullLen = h.length;
  out.warnings = 0;
  out.stream = h.stream;
  out.version = h.version;
  out.flags = h.flags;
  out.opcode = static_cast<opcodeType>(h.opcode);
  desc = h.desc;
  return true;
}

}  // namespace detail

// Any frame but a plain one (detail::readPlainFrame did not read it) when
// a header's bytes are readable; as readNextFrame.
FrameStatus readOtherFrame(sniffer::TcpReader& reader, compressionType& algo, bool isRequest, FrameBuffers& bufs,
                           cassaFrame& out, const FrameNeeds& needs, const opcodeDesc*& desc, rt::Error& err,
                           bool headerInSegment);

[[gnu::always_inline]] inline FrameStatus readNextFrame(sniffer::TcpReader& reader, compressionType& algo,
                                                        bool isRequest, FrameBuffers& bufs, cassaFrame& out,
                                                        const FrameNeeds& needs, const opcodeDesc*& desc,
                                                        rt::Error& err) {
  bool headerInSegment = false;
  if (detail::readPlainFrame(reader, isRequest, out, desc, &headerInSegment)) return FrameStatus::kFrame;
  // Nothing more to read (the end of the stored bytes, mostly).
  if (!headerInSegment) {
    if (!reader.HasBytes(1)) return FrameStatus::kEnd;
    if (!reader.HasBytes(kFrameHeaderLen)) return FrameStatus::kIncomplete;
  }
  return readOtherFrame(reader, algo, isRequest, bufs, out, needs, desc, err, headerInSegment);
}

}  // namespace qx::cassa
