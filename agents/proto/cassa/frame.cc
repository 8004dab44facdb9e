#include "agents/proto/cassa/frame.h"

#include <exception>

#include "agents/proto/cassa/cql_counters.h"
#include "agents/proto/cassa/handlers.h"
#include "agents/proto/cassa/primitives.h"
#include "core/runtime/fault.h"
#include "log/log.h"

namespace qx::cassa {
namespace {

FrameResult Incomplete() { return FrameResult{FrameStatus::kIncomplete, rt::ErrEOF(), nullptr}; }
FrameResult Failure(const rt::Error& err) { return FrameResult{FrameStatus::kFailure, err, nullptr}; }

// Counts the strings of a [string list] (native protocol v4 section 3) and
// moves past it.
rt::Result<uint32_t> skipStringList(Cursor& c) {
  auto [n, err] = c.Short();
  if (err) return err;
  for (uint16_t i = 0; i < n; ++i) {
    if (auto s = c.String(); !s) return s.err();
  }
  return n;
}

// Moves past a [bytes map] (native protocol v4 sections 2.2 and 3): a
// [short] count of [string] key and [bytes] value pairs.
rt::Error skipBytesMap(Cursor& c) {
  auto [n, err] = c.Short();
  if (err) return err;
  for (uint16_t i = 0; i < n; ++i) {
    if (auto key = c.String(); !key) return key.err();
    if (auto value = c.BytesValue(); !value) return value.err();
  }
  return {};
}

// Decompresses body by the connection's algorithm, detecting it on the first
// compressed frame that decodes.
rt::Error decompress(std::span<const uint8_t>& body, compressionType& algo, FrameBuffers& bufs, size_t want,
                     size_t& total) {
  switch (algo) {
    case compressionType::unknown: {
      if (auto snappy = decodeSnappy(body, bufs.decoded, want, &total)) {
        algo = compressionType::Snappy;
        body = *snappy;
        return {};
      }
      auto [out, err] = decodeLz4(body, bufs.decoded, want, &total);
      if (err) {
        Counters().decompress_failures.Add();
        log::Debugln("Unsupported compression method", out.size(), err);
        return err == rt::ErrEOF() ? errUnexpectedEOF() : err;
      }
      body = out;
      if (!out.empty()) algo = compressionType::LZ4;
      return {};
    }
    case compressionType::Snappy: {
      auto out = decodeSnappy(body, bufs.decoded, want, &total);
      if (!out) {
        Counters().decompress_failures.Add();
        return errCorruptFrame();
      }
      body = *out;
      return {};
    }
    case compressionType::LZ4: {
      auto out = decodeLz4(body, bufs.decoded, want, &total);
      if (!out) {
        Counters().decompress_failures.Add();
        return errCorruptFrame();
      }
      body = *out;
      return {};
    }
  }
  return errCorruptFrame();
}

// How many decompressed bytes of a request body its handler can use.
size_t wanted(opcodeType op, bool isRequest, const FrameNeeds& needs) {
  if (!isRequest) return kWantAll;
  switch (op) {
    case opcodeType::QUERY:
    case opcodeType::PREPARE:
      return needs.queryText;
    case opcodeType::EXECUTE:
      return 2 + 0xFFFF;  // the [short bytes] prepared id
    case opcodeType::BATCH:
    case opcodeType::REGISTER:
      return 0;  // no handler reads them
    default:
      return kWantAll;
  }
}

// Why a header is refused, in the order of the checks.
enum class headerFault : uint8_t { kNone, kDirection, kVersion, kStream, kOpcode, kOpcodeDirection, kLength };

// Reads a header's fields into h, checking them as far as they pass.
[[gnu::always_inline]] inline headerFault checkHeader(const uint8_t* hdr, bool isRequest, frameHeader& h) {
  if (((hdr[0] & kDirectionBit) != 0) == isRequest) return headerFault::kDirection;
  h.version = hdr[0] & static_cast<uint8_t>(~kDirectionBit);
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

// Logs why a header was refused; the frame is corrupt.
FrameResult refuse(headerFault fault, const uint8_t* hdr, bool isRequest) {
  frameHeader h;
  checkHeader(hdr, isRequest, h);
  switch (fault) {
    case headerFault::kDirection:
      log::Debugf("frm.version=%d and expected isRequest=%v", hdr[0], isRequest);
      break;
    case headerFault::kVersion:
      log::Debugf("expected version <= %d, and it's %d", kMaxVersion, h.version);
      break;
    case headerFault::kStream:
      log::Debugf("invalid stream id %d for a request", h.stream);
      break;
    case headerFault::kOpcode:
      log::Debugf("unknown opcode %d", h.opcode);
      break;
    case headerFault::kOpcodeDirection:
      log::Debugf("invalid direction for opcode %d", h.opcode);
      break;
    case headerFault::kLength:
      log::Debugf("invalid body length %d > %d", h.length, kMaxBodyLen);
      break;
    case headerFault::kNone:
      break;
  }
  return Failure(errCorruptFrame());
}

FrameResult readFrame(sniffer::TcpReader& reader, compressionType& algo, bool isRequest, FrameBuffers& bufs,
                      cassaFrame& out, sniffer::Offset start, const FrameNeeds& needs) {
  out.ts = reader.GetTimestamp();
  // The header in place when it lies in one segment, else copied together.
  uint8_t copy[kFrameHeaderLen];
  const uint8_t* hdr = reader.View(kFrameHeaderLen).data();
  if (hdr == nullptr) {
    if (!reader.Read(copy).ok()) return Incomplete();  // cannot happen: 9 bytes are readable
    hdr = copy;
  }

  frameHeader h;
  const headerFault fault = checkHeader(hdr, isRequest, h);
  if (fault == headerFault::kDirection || fault == headerFault::kVersion) return refuse(fault, hdr, isRequest);
  const uint8_t version = h.version;
  const uint8_t flags = h.flags;
  bool compressed = (flags & kFlagCompressed) != 0;
  bool tracing = (flags & kFlagTracing) != 0 && !isRequest;
  bool warnings = (flags & kFlagWarnings) != 0 && !isRequest;
  // A flag of protocol v4; earlier versions leave it unused.
  bool customPayload = (flags & kFlagCustomPayload) != 0 && version >= 4;
  if (compressed || tracing || warnings) {
    log::Debugf("compressed=%v tracing=%v warnings=%v", compressed, tracing, warnings);
  }
  if (fault != headerFault::kNone) return refuse(fault, hdr, isRequest);
  const uint16_t stream = h.stream;
  const uint8_t op = h.opcode;
  const opcodeDesc* desc = h.desc;
  const uint32_t length = h.length;
  if (!reader.HasBytes(length)) return Incomplete();

  out.stream = stream;
  out.version = version;
  out.flags = flags;
  out.opcode = static_cast<opcodeType>(op);
  out.warnings = 0;
  out.body = {};
  out.fullLen = 0;
  if (length == 0) {
    out.endTs = reader.LatestTimestampSince(start);
    return FrameResult{FrameStatus::kFrame, {}, desc};
  }

  // A body within one stored segment is read in place; one that spans
  // segments is copied together.
  std::span<const uint8_t> body = reader.View(length);
  if (body.empty()) {
    uint8_t* raw = bufs.raw.Reserve(length);
    if (!reader.Read(std::span<uint8_t>(raw, length)).ok()) return Incomplete();  // cannot happen
    body = std::span<const uint8_t>(raw, length);
  }
  out.endTs = reader.LatestTimestampSince(start);
  size_t fullLen = length;

  if (compressed) {
    // A custom payload in front of the message is skipped whole: the whole
    // body is needed then.
    const size_t want = customPayload ? kWantAll : wanted(out.opcode, isRequest, needs);
    if (want == 0) return FrameResult{FrameStatus::kFrame, {}, desc};  // not decompressed: nothing reads it
    if (rt::Error err = decompress(body, algo, bufs, want, fullLen)) return Failure(err);
  }
  // What is stripped from the front below comes off the whole length too
  // (bodies with a tracing id, warnings or a custom payload are whole).
  const size_t decoded = body.size();
  if (tracing) {
    if (body.size() < kTracingIdLen) return Failure(errUnexpectedEOF());
    body = body.subspan(kTracingIdLen);
    if (body.empty()) return FrameResult{FrameStatus::kFrame, {}, desc};
  }
  if (warnings) {
    Cursor c(body);
    auto count = skipStringList(c);
    if (!count) return Failure(errUnexpectedEOF());
    out.warnings = *count;
    body = c.rest();
  }
  if (customPayload) {
    // Drivers and proxies attach it to requests (execution profiles,
    // tracing tools); what follows it is the message itself.
    Cursor c(body);
    if (rt::Error err = skipBytesMap(c)) {
      log::Debugf("custom payload cannot be read: %v", err);
      return Failure(errCorruptFrame());
    }
    body = c.rest();
  }
  out.fullLen = fullLen - (decoded - body.size());
  out.body = body;
  return FrameResult{FrameStatus::kFrame, {}, desc};
}

}  // namespace

bool PeekHeader(sniffer::TcpReader& reader, bool isRequest, frameHeader& h) {
  uint8_t hdr[kFrameHeaderLen];
  const sniffer::Offset at = reader.Position();
  const bool read = reader.Read(hdr).ok();
  reader.Load(at);
  return read && checkHeader(hdr, isRequest, h) == headerFault::kNone;
}

bool PeekFrameStart(sniffer::TcpReader& reader, bool isRequest, uint8_t version, frameHeader& h) {
  if (!PeekHeader(reader, isRequest, h)) return false;
  if ((h.flags & ~kKnownFlags) != 0) return false;
  return version != 0 ? h.version == version : h.version >= kMinResyncVersion;
}

FrameResult getFrame(sniffer::TcpReader& reader, compressionType& algo, bool isRequest, FrameBuffers& bufs,
                     cassaFrame& out, const FrameNeeds& needs) {
  if (!reader.HasBytes(kFrameHeaderLen)) return Incomplete();
  sniffer::Offset start = reader.Position();
  FrameResult res;
  try {
    res = readFrame(reader, algo, isRequest, bufs, out, start, needs);
  } catch (const rt::Fault& f) {
    log::Warnln("Recovered from panic:", f.what(), f.stack());
    Counters().recovered_faults.Add();
    res = Failure(errCorruptFrame());
  } catch (const std::exception& e) {
    log::Warnln("Recovered from panic:", e.what(), rt::CurrentStack());
    Counters().recovered_faults.Add();
    res = Failure(errCorruptFrame());
  }
  if (res.status != FrameStatus::kFrame) reader.Load(start);
  return res;
}

}  // namespace qx::cassa
