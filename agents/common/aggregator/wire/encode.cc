/*
 * Encodes telemetry observations in the aggregator's two wire forms. encodeObservation appends one
 * text line per call. encodeObservationsBinbuf first sizes the longest prefix that fits, then
 * writes the header and points with putBE.
 */
#include "agents/common/aggregator/wire/encode.h"

#include <algorithm>
#include <bit>

#include "core/gofmt/gofmt.h"

namespace qx::aggregator_wire {

namespace {

// Appends the low `bytes` bytes of v, most significant first; for example, 29 written in 2 bytes
// gives 0x00 0x1d.
void putBE(std::vector<uint8_t>& b, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

rt::Error encodeObservation(std::string& buf, const telemetry::Observation& o) {
  double v = o.Value;
  switch (o.Type) {
    case telemetry::kDuration:
      // Nanoseconds become microseconds: 1500 is written as 1.5 followed by "us".
      v = o.Value / 1000;
      break;
    case telemetry::kCounter:
    case telemetry::kCumulative:
    case telemetry::kGauge:
      break;
    default:
      // Returns before buf is touched, so a refused point appends nothing.
      return rt::Error::New(std::string("unimplemented type ") + static_cast<char>(o.Type));
  }
  if (o.Host != 0) {
    buf += std::to_string(o.Host);
    buf += ' ';
  }
  buf += o.Name;
  buf += ' ';
  // Plain decimal, shortest form that reads back to the same double.
  buf += gofmt::FormatFloat(v, 'f', -1, 64);
  if (o.Type == telemetry::kDuration) buf += "us";
  buf += ' ';
  buf += static_cast<char>(o.Type);
  return {};
}

size_t encodeObservationsBinbuf(std::span<const telemetry::Observation> obs, std::vector<uint8_t>& buf, size_t limit) {
  buf.clear();
  size_t total = kPacketHeaderSize;
  size_t n = 0;
  for (const auto& o : obs) {
    if (o.Name.size() > kMaxNameLength) break;
    const size_t sz = kPointHeaderSize + o.Name.size();
    // The min keeps limit - total from wrapping when limit is below the 16-byte header. 0xFFFF is
    // the most the u16 length field can hold.
    if (sz > limit - std::min(limit, total) || total + sz > 0xFFFF) break;
    total += sz;
    ++n;
  }
  if (n == 0) return 0;
  putBE(buf, total, 2);
  putBE(buf, n, 2);
  putBE(buf, obs[0].Host, 8);
  putBE(buf, obs[0].Timestamp, 4);
  for (size_t i = 0; i < n; ++i) {
    const auto& o = obs[i];
    putBE(buf, std::bit_cast<uint64_t>(o.Value), 8);
    buf.push_back(o.Type);
    buf.push_back(static_cast<uint8_t>(o.Name.size()));
    buf.insert(buf.end(), o.Name.begin(), o.Name.end());
  }
  return n;
}

}  // namespace qx::aggregator_wire
