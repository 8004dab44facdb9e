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

  uint8_t version = hdr[0];
  if (((version & kDirectionBit) != 0) == isRequest) {
    log::Debugf("frm.version=%d and expected isRequest=%v", version, isRequest);
    return Failure(errCorruptFrame());
  }
  version &= static_cast<uint8_t>(~kDirectionBit);
  if (version > kMaxVersion) {
    log::Debugf("expected version <= %d, and it's %d", kMaxVersion, version);
    return Failure(errCorruptFrame());
  }

  uint8_t flags = hdr[1];
  bool compressed = (flags & kFlagCompressed) != 0;
  bool tracing = (flags & kFlagTracing) != 0 && !isRequest;
  bool warnings = (flags & kFlagWarnings) != 0 && !isRequest;
  // A flag of protocol v4; earlier versions leave it unused.
  bool customPayload = (flags & kFlagCustomPayload) != 0 && version >= 4;
  if (compressed || tracing || warnings) {
    log::Debugf("compressed=%v tracing=%v warnings=%v", compressed, tracing, warnings);
  }

  uint16_t stream = static_cast<uint16_t>(hdr[2] << 8 | hdr[3]);
  if (isRequest && stream > kMaxRequestStream) {
    log::Debugf("invalid stream id %d for a request", stream);
    return Failure(errCorruptFrame());
  }

  uint8_t op = hdr[4];
  const opcodeDesc* desc = lookupOpcode(op);
  if (desc == nullptr) {
    log::Debugf("unknown opcode %d", op);
    return Failure(errCorruptFrame());
  }
  if (desc->isRequest != isRequest) {
    log::Debugf("invalid direction for opcode %d", op);
    return Failure(errCorruptFrame());
  }

  uint32_t length = static_cast<uint32_t>(hdr[5]) << 24 | static_cast<uint32_t>(hdr[6]) << 16 |
                    static_cast<uint32_t>(hdr[7]) << 8 | static_cast<uint32_t>(hdr[8]);
  if (length > kMaxBodyLen) {
    log::Debugf("invalid body length %d > %d", length, kMaxBodyLen);
    return Failure(errCorruptFrame());
  }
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
