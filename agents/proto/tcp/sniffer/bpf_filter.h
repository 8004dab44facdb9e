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

// The filter for the endpoints: their ports and their hosts, each tested
// once per direction, so that it grows with the number of endpoints and
// not with their product. Where the endpoints are not every pairing of
// those hosts and ports (10.0.0.5:9042 and 10.0.0.6:9142) it also passes
// the other pairings, which the sniffer drops (its binding check). With
// subsampling n (at most 8), IPv4 endpoints keep only client ports whose n
// low bits are zero; IPv6 endpoints are never subsampled and then form a
// set of their own.
std::string PlainFilter(const std::vector<TCPAddr>& binds, uint8_t captureSubsampling);

// The filter wrapped so that it also matches inside up to vlanLevel VLAN
// tags (the first one only with vlanId when that is not 0). Only for
// Ethernet; the caller keeps the plain filter for other link types.
std::string VlanFilter(const std::string& filter, int64_t vlanLevel, int64_t vlanId);

}  // namespace qx::sniffer
