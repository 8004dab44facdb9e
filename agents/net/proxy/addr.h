// Host and port texts and IP addresses, read the way Go's net package reads
// them, so proxy settings written for other tools mean the same here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/error.h"

namespace qx::proxy {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// "host:port", "[v6]:port" -> host and port. Errors read
// "address <text>: missing port in address" and the like.
rt::Result<HostPort> SplitHostPort(std::string_view hostport);
// The inverse: an IPv6 host gets brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A port written as a decimal number (an optional sign, then digits), as
// Go's strconv.Atoi reads it; nothing when it does not parse.
std::optional<long> ParsePortNumber(std::string_view text);

// An IP address in its 16-byte form; IPv4 addresses are IPv4-mapped, so an
// IPv4 address and its mapped IPv6 form are the same address.
using IP = std::array<uint8_t, 16>;

// Dotted-decimal IPv4 or textual IPv6 (no zone); nothing otherwise.
std::optional<IP> ParseIP(std::string_view text);
// Whether the address has an IPv4 form (an IPv4 address or a mapped one).
bool Is4(const IP& ip);
bool IsLoopback(const IP& ip);

// An IP network: its address and prefix length in the 16-byte form (an IPv4
// /8 is a /104 over the mapped addresses).
struct IPNet {
  IP ip{};
  int bits = 0;
  bool Contains(const IP& addr) const;
};
// "10.0.0.0/8", "2001:db8::/32"; nothing when it does not parse.
std::optional<IPNet> ParseCIDR(std::string_view text);

}  // namespace qx::proxy
