// The BPF filter texts of a connection sniffer: the TCP traffic to and from
// the server endpoints of one capture device, optionally subsampled by the
// client port, optionally also inside VLAN tags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/netdevice.h"

namespace qx::sniffer {

// Subsampling above this many client-port bits behaves as this many.
inline constexpr uint8_t kMaxCaptureSubsampling = 8;

// The filter for the endpoints. With subsampling n (at most 8), an IPv4
// endpoint's clauses keep only client ports whose n low bits are zero;
// IPv6 endpoints are never subsampled. Endpoints that share one port are
// grouped into one port test when nothing is subsampled.
std::string PlainFilter(const std::vector<TCPAddr>& binds, uint8_t captureSubsampling);

// The filter wrapped so that it also matches inside up to vlanLevel VLAN
// tags (the first one only with vlanId when that is not 0). Only for
// Ethernet; the caller keeps the plain filter for other link types.
std::string VlanFilter(const std::string& filter, int64_t vlanLevel, int64_t vlanId);

}  // namespace qx::sniffer
