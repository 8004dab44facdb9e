// The agent's one IP address type, Go's net.IP: the address in 4 bytes
// (IPv4) or 16 bytes (IPv6, IPv4-mapped included). The formatter prints it
// as Go does; core/netaddr/netaddr.h parses, compares and matches it.
#pragma once

#include <cstdint>
#include <vector>

namespace qx::netaddr {

struct IP {
  std::vector<uint8_t> bytes;  // 4 or 16 bytes; empty for no address
};

}  // namespace qx::netaddr
