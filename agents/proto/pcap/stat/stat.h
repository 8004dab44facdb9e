// Cumulative capture statistics of one capture device.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace qx::stat {

struct Stat {
  // Decode failures by status name ("eth", "inv4", ...); only non-zero counts.
  std::unordered_map<std::string, uint32_t> DecodeErr;
  uint32_t Captured = 0;     // frames handed to the decoder, failed ones included
  uint32_t Received = 0;     // libpcap's received count
  uint32_t Dropped = 0;      // libpcap's dropped count (buffer full)
  uint32_t IfDropped = 0;    // libpcap's interface-dropped count
  uint32_t ConnTracked = 0;  // connections in the sniffer's table; 0 from the capture handle

  // Captured, the sum of the decode failures, Received, Dropped and
  // IfDropped, one per line; ConnTracked is not shown.
  std::string String() const;
};

}  // namespace qx::stat
