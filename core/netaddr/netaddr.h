// Host and port texts and IP addresses, read the way Go's net package reads
// them, so addresses written for other tools mean the same here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/netaddr/ip.h"
#include "core/runtime/error.h"

namespace qx::netaddr {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port", "[v6]:port" -> host and port (Go's net.SplitHostPort). Errors
// read "address <text>: missing port in address" and the like.
rt::Result<HostPort> SplitHostPort(std::string_view hostport);
// The inverse: a host with a ":" (IPv6) gets brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A port written as a decimal number (an optional sign, then digits), as
// Go's strconv.Atoi reads it; nothing when it does not parse. The caller
// checks the range.
std::optional<long> ParsePortNumber(std::string_view text);

// Dotted-decimal IPv4 or textual IPv6 (an IPv4 tail allowed, no zone):
// 4 bytes when the address has an IPv4 form (IPv4-mapped IPv6 included),
// else 16; nothing when the text is not an address.
std::optional<IP> ParseIP(std::string_view text);

// The 16-byte form; an IPv4 address becomes IPv4-mapped. An address of
// another length gives all zeros.
std::array<uint8_t, 16> To16(const IP& ip);
// Whether the address has an IPv4 form (4 bytes, or IPv4-mapped).
bool Is4(const IP& ip);
// The same address, whatever its form (Go's net.IP.Equal).
bool Equal(const IP& a, const IP& b);
bool IsLoopback(const IP& ip);

// An IP network, its address and prefix length in the 16-byte form (an IPv4
// /8 is a /104 over the mapped addresses).
struct IPNet {
  std::array<uint8_t, 16> ip{};
  int bits = 0;
  bool Contains(const IP& addr) const;
};
// "10.0.0.0/8", "2001:db8::/32"; nothing when it does not parse.
std::optional<IPNet> ParseCIDR(std::string_view text);

}  // namespace qx::netaddr
