// A capture of many client connections that stay open, for the memory
// benchmarks of the road and of the shipped agent.
#pragma once

#include <string>

#include "tests/support/pcap_writer.h"

namespace qx::testsupport {

// Queries each connection of OpenConnectionsCapture has answered.
inline constexpr int kOpenConnectionQueries = 3;

// Connections (8,000 or 100,000, say) to 127.0.0.1:9042 that each open with
// a handshake, do a STARTUP and kOpenConnectionQueries queries (the first
// answered by a Snappy-compressed Rows result) and then hold a request whose
// frame is only half sent; none of them ends. Written to `w`; answers its
// path.
std::string OpenConnectionsCapture(PcapWriter& w, int conns);

}  // namespace qx::testsupport
