#include "agents/proto/cassa/frame.h"

#include <exception>

#include "agents/proto/cassa/cql_counters.h"
#include "agents/proto/cassa/handlers.h"
#include "agents/proto/cassa/plain_frame.h"
#include "agents/proto/cassa/primitives.h"
#include "core/runtime/fault.h"
#include "log/log.h"

namespace qx::cassa {
namespace {

using detail::checkHeader;
using detail::headerBytes;
using detail::headerFault;

// Incomplete, without its error (rt::ErrEOF(), which getFrame puts in).
FrameResult Incomplete() { return FrameResult{FrameStatus::kIncomplete, {}, nullptr}; }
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

// Logs why a header was refused; the frame is corrupt.
[[gnu::noinline]] FrameResult refuse(headerFault fault, headerBytes hdr, bool isRequest) {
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

// The flags of a frame that change how its body is read, as far as they
// apply to its direction and version.
struct bodyFlags {
  bool compressed = false;
  bool tracing = false;   // responses: a tracing id comes first
  bool warnings = false;  // responses: a [string list] of warnings comes next
  bool customPayload = false;  // protocol v4: a [bytes map] before the message
};

bodyFlags flagsOf(const frameHeader& h, bool isRequest) {
  bodyFlags f;
  f.compressed = (h.flags & kFlagCompressed) != 0;
  f.tracing = (h.flags & kFlagTracing) != 0 && !isRequest;
  f.warnings = (h.flags & kFlagWarnings) != 0 && !isRequest;
  f.customPayload = (h.flags & kFlagCustomPayload) != 0 && h.version >= 4;
  if (f.compressed || f.tracing || f.warnings) {
    log::Debugf("compressed=%v tracing=%v warnings=%v", f.compressed, f.tracing, f.warnings);
  }
  return f;
}

// Takes off what comes in front of the message in a body: the compression,
// the tracing id, the warnings (counted in out.warnings) and the custom
// payload. Sets out.body and out.fullLen.
FrameResult unwrapBody(std::span<const uint8_t> body, const bodyFlags& f, compressionType& algo, bool isRequest,
                       FrameBuffers& bufs, cassaFrame& out, const FrameNeeds& needs, const opcodeDesc* desc) {
  size_t fullLen = body.size();
  if (f.compressed) {
    // A custom payload in front of the message is skipped whole: the whole
    // body is needed then.
    const size_t want = f.customPayload ? kWantAll : wanted(out.opcode, isRequest, needs);
    if (want == 0) return FrameResult{FrameStatus::kFrame, {}, desc};  // not decompressed: nothing reads it
    if (rt::Error err = decompress(body, algo, bufs, want, fullLen)) return Failure(err);
  }
  // What is stripped from the front below comes off the whole length too
  // (bodies with a tracing id, warnings or a custom payload are whole).
  const size_t decoded = body.size();
  if (f.tracing) {
    if (body.size() < kTracingIdLen) return Failure(errUnexpectedEOF());
    body = body.subspan(kTracingIdLen);
    if (body.empty()) return FrameResult{FrameStatus::kFrame, {}, desc};
  }
  if (f.warnings) {
    Cursor c(body);
    auto count = skipStringList(c);
    if (!count) return Failure(errUnexpectedEOF());
    out.warnings = *count;
    body = c.rest();
  }
  if (f.customPayload) {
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

// The frame at the reader's position (start). Header and body are read in
// place when they lie in one stored segment (the common case: no copy, and
// the segment's capture time is both the frame's start and its end), and
// copied together into `copy` and the raw buffer when they cross segments.
// headerInSegment: false when the header is known not to lie in the segment
// at the position.
FrameResult readFrame(sniffer::TcpReader& reader, compressionType& algo, bool isRequest, FrameBuffers& bufs,
                      cassaFrame& out, sniffer::Offset start, const FrameNeeds& needs, bool headerInSegment) {
  uint8_t copy[kFrameHeaderLen];
  const uint8_t* at = headerInSegment ? reader.View(kFrameHeaderLen).data() : nullptr;
  const bool headerInPlace = at != nullptr;
  if (headerInPlace) {
    // The header's segment holds the frame's first byte.
    out.ts = reader.LatestTimestampSince(start);
  } else {
    if (!reader.HasBytes(kFrameHeaderLen)) return Incomplete();
    out.ts = reader.GetTimestamp();
    if (!reader.Read(copy).ok()) return Incomplete();  // cannot happen: 9 bytes are readable
    at = copy;
  }
  const headerBytes hdr(at, kFrameHeaderLen);
  frameHeader h;
  const headerFault fault = checkHeader(hdr, isRequest, h);
  if (fault == headerFault::kDirection || fault == headerFault::kVersion) return refuse(fault, hdr, isRequest);
  const bodyFlags flags = flagsOf(h, isRequest);
  if (fault != headerFault::kNone) return refuse(fault, hdr, isRequest);

  std::span<const uint8_t> body;
  bool oneSegment = headerInPlace;
  if (h.length > 0) {
    body = reader.View(h.length);
    if (body.empty()) {
      if (!reader.HasBytes(h.length)) return Incomplete();
      uint8_t* raw = bufs.raw.Reserve(h.length);
      if (!reader.Read(std::span<uint8_t>(raw, h.length)).ok()) return Incomplete();  // cannot happen
      body = std::span<const uint8_t>(raw, h.length);
      oneSegment = false;
    }
  }
  out.stream = h.stream;
  out.version = h.version;
  out.flags = h.flags;
  out.opcode = static_cast<opcodeType>(h.opcode);
  out.warnings = 0;
  out.body = {};
  out.fullLen = 0;
  out.endTs = oneSegment ? out.ts : reader.LatestTimestampSince(start);
  if (h.length == 0) return FrameResult{FrameStatus::kFrame, {}, h.desc};
  return unwrapBody(body, flags, algo, isRequest, bufs, out, needs, h.desc);
}

}  // namespace

bool PeekHeader(sniffer::TcpReader& reader, bool isRequest, frameHeader& h) {
  uint8_t hdr[kFrameHeaderLen];
  const sniffer::Offset at = reader.Position();
  const bool read = reader.Read(hdr).ok();
  reader.Load(at);
  return read && checkHeader(headerBytes(hdr), isRequest, h) == headerFault::kNone;
}

bool PeekFrameStart(sniffer::TcpReader& reader, bool isRequest, uint8_t version, frameHeader& h) {
  if (!PeekHeader(reader, isRequest, h)) return false;
  if ((h.flags & ~kKnownFlags) != 0) return false;
  return version != 0 ? h.version == version : h.version >= kMinResyncVersion;
}

rt::Error RecoverFrameFault(const std::exception& e) {
  const auto* fault = dynamic_cast<const rt::Fault*>(&e);
  log::Warnln("Recovered from panic:", e.what(), fault != nullptr ? fault->stack() : rt::CurrentStack());
  Counters().recovered_faults.Add();
  return errCorruptFrame();
}

FrameStatus readOtherFrame(sniffer::TcpReader& reader, compressionType& algo, bool isRequest, FrameBuffers& bufs,
                           cassaFrame& out, const FrameNeeds& needs, const opcodeDesc*& desc, rt::Error& err,
                           bool headerInSegment) {
  const sniffer::Offset start = reader.Position();
  FrameResult res;
  try {
    res = readFrame(reader, algo, isRequest, bufs, out, start, needs, headerInSegment);
  } catch (const std::exception& e) {
    res = Failure(RecoverFrameFault(e));
  }
  if (res.status != FrameStatus::kFrame && !(reader.Position() == start)) reader.Load(start);
  desc = res.desc;
  if (res.status == FrameStatus::kFailure) err = std::move(res.err);
  return res.status;
}

FrameResult getFrame(sniffer::TcpReader& reader, compressionType& algo, bool isRequest, FrameBuffers& bufs,
                     cassaFrame& out, const FrameNeeds& needs) {
  FrameResult res;
  res.status = readNextFrame(reader, algo, isRequest, bufs, out, needs, res.desc, res.err);
  if (res.status == FrameStatus::kEnd) res.status = FrameStatus::kIncomplete;
  if (res.status == FrameStatus::kIncomplete) res.err = rt::ErrEOF();
  return res;
}

}  // namespace qx::cassa
