// The aggregator's two wire formats.
//
// Binary packet (integers unsigned, big-endian):
//   u16 packet length = 16 + sum over points of (10 + name length)
//   u16 number of points
//   u64 host id, u32 Unix seconds   (of the packet's first point)
//   points back to back: f64 value (IEEE 754 bits), u8 type letter,
//                        u8 name length n, n name bytes
//
// Text: one line per point, "[host ]name value type", the host only when it
// is not 0; a 't' value (nanoseconds) is written in microseconds with "us".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/runtime/error.h"
#include "core/telemetry/telemetry.h"

namespace qx::aggregator_wire {

inline constexpr size_t kPacketHeaderSize = 16;
inline constexpr size_t kPointHeaderSize = 10;
// The name length field is one byte.
inline constexpr size_t kMaxNameLength = 255;
// Packet limits: on the unix stream, and per datagram (UDP and the test client).
inline constexpr size_t kStreamPacketLimit = 7735;
inline constexpr size_t kDatagramPacketLimit = 508;

// Appends the text line of one point (without its line end). A type letter
// other than c, d, g and t is an error ("unimplemented type x") and appends
// nothing.
rt::Error encodeObservation(std::string& buf, const telemetry::Observation& o);

// Builds in buf (replacing its contents) one binary packet from the longest
// prefix of obs whose packet length does not exceed limit, and answers how
// many points it took; 0, with buf empty, when not even the first fits. A
// point whose name is longer than kMaxNameLength never fits.
size_t encodeObservationsBinbuf(std::span<const telemetry::Observation> obs, std::vector<uint8_t>& buf, size_t limit);

}  // namespace qx::aggregator_wire
