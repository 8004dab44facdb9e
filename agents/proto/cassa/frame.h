// Cutting native-protocol frames (native protocol v4 section 2) out of the
// stored bytes of one direction of a client connection: the 9-byte header of
// versions 3 and 4, the body, its decompression, and the tracing id and
// warnings list that responses may carry in front of their body.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "agents/proto/cassa/compression.h"
#include "agents/proto/tcp/sniffer/reader/tcp_reader.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/error.h"

namespace qx::cassa {

inline constexpr size_t kFrameHeaderLen = 9;
inline constexpr uint32_t kMaxBodyLen = 0x400000;  // 4 MiB
inline constexpr uint8_t kMaxVersion = 4;
inline constexpr uint8_t kDirectionBit = 0x80;  // set in responses
inline constexpr uint8_t kFlagCompressed = 0x01;
inline constexpr uint8_t kFlagTracing = 0x02;
inline constexpr uint8_t kFlagCustomPayload = 0x04;  // protocol v4 on
inline constexpr uint8_t kFlagWarnings = 0x08;
inline constexpr size_t kTracingIdLen = 16;
inline constexpr uint16_t kMaxRequestStream = 0x7FFF;

enum class opcodeType : uint8_t {
  ERROR = 0x00,
  STARTUP = 0x01,
  READY = 0x02,
  AUTHENTICATE = 0x03,
  OPTIONS = 0x05,
  SUPPORTED = 0x06,
  QUERY = 0x07,
  RESULT = 0x08,
  PREPARE = 0x09,
  EXECUTE = 0x0A,
  REGISTER = 0x0B,
  EVENT = 0x0C,
  BATCH = 0x0D,
  AUTH_CHALLENGE = 0x0E,
  AUTH_RESPONSE = 0x0F,
  AUTH_SUCCESS = 0x10,
};

// The table's name of an opcode, or "unknown".
std::string_view String(opcodeType op);
inline gofmt::Arg ToArg(opcodeType op) { return gofmt::Arg::Stringer(std::string(String(op)), "cassa.opcodeType"); }

// Body compression of a connection, found from its first compressed frame
// that decodes and then shared by both directions.
enum class compressionType : uint8_t { unknown = 0, Snappy = 1, LZ4 = 2 };

// One decoded frame. body views the connection's frame buffers and is valid
// until the next frame is read.
struct cassaFrame {
  sniffer::CaptureTime ts = sniffer::kZeroTime;     // capture time of the segment with the frame's first byte
  sniffer::CaptureTime endTs = sniffer::kZeroTime;  // when the frame was complete: the latest time of its segments
  std::span<const uint8_t> body;
  // The body's whole length after decompression. Larger than body.size()
  // when only a prefix was decompressed (FrameNeeds): a request handler then
  // sees the first bytes of the body only.
  size_t fullLen = 0;
  uint32_t warnings = 0;
  uint16_t stream = 0;
  uint8_t version = 0;  // without the direction bit
  uint8_t flags = 0;
  opcodeType opcode = opcodeType::ERROR;
};

struct opcodeDesc;

// Buffers of one connection that frame bodies are read and decompressed
// into, kept from frame to frame.
struct FrameBuffers {
  ReusableBuffer raw;                      // at most kMaxBodyLen
  ReusableBuffer decoded{8192, /*charged=*/true};
  void Shrink() {
    raw.Shrink();
    decoded.Shrink();
  }
};

enum class FrameStatus : uint8_t {
  kFrame,       // a whole frame; the reader stands after it
  kIncomplete,  // wait for more bytes; the reader stands at the frame's start
  kFailure,     // give up on the stored bytes; err says why
  kEnd,         // readNextFrame only: incomplete, and not a byte is readable
};

struct FrameResult {
  FrameStatus status = FrameStatus::kIncomplete;
  rt::Error err;  // rt::ErrEOF() when incomplete
  const opcodeDesc* desc = nullptr;
};

// How much of a compressed request body its handler can use, so that no
// more is decompressed: the first queryText bytes of a QUERY or PREPARE body
// (the [long string] with as much of the text as an event can use, and the
// [consistency] after it), the prepared id of an EXECUTE, nothing of the
// requests without a handler (BATCH, REGISTER). Responses and the other
// requests are always decompressed whole.
struct FrameNeeds {
  size_t queryText = kWantAll;
};

// The fields of a frame header (native protocol v4 section 2).
struct frameHeader {
  uint8_t version = 0;  // without the direction bit
  uint8_t flags = 0;
  uint16_t stream = 0;
  uint8_t opcode = 0;
  uint32_t length = 0;  // of the body
  const opcodeDesc* desc = nullptr;
};

// The header at the reader's position, when 9 bytes are readable and the
// frame reader would accept them; the reader does not move.
bool PeekHeader(sniffer::TcpReader& reader, bool isRequest, frameHeader& h);

// Flags defined by protocol v4 (compression, tracing, custom payload,
// warnings, beta).
inline constexpr uint8_t kKnownFlags = 0x1F;
inline constexpr uint8_t kMinResyncVersion = 3;

// Whether a frame may start at the reader's position after bytes were lost:
// PeekHeader, with no flag unknown to protocol v4, and of the connection's
// protocol version (`version`; 0 when no frame was read yet: 3 or 4).
bool PeekFrameStart(sniffer::TcpReader& reader, bool isRequest, uint8_t version, frameHeader& h);

// A fault (a broken invariant, any exception) raised while one frame was
// read or handled: logged with the stack where it was raised and counted;
// the answer, errCorruptFrame(), costs that frame and the stored bytes of its
// direction, like a corrupt frame.
rt::Error RecoverFrameFault(const std::exception& e);

// Reads one frame from the reader's position. Every outcome but a frame puts
// the reader back at the frame's start. algo is the connection's compression,
// set here when the first compressed frame decodes. A fault while reading is
// logged and answered as errCorruptFrame().
FrameResult getFrame(sniffer::TcpReader& reader, compressionType& algo, bool isRequest, FrameBuffers& bufs,
                     cassaFrame& out, const FrameNeeds& needs = {});
// getFrame for the frame loop, which reads many frames in a row, is
// readNextFrame (plain_frame.h): it answers the status, sets desc (a frame)
// or err (a failure; an incomplete frame's would be rt::ErrEOF()).

}  // namespace qx::cassa
