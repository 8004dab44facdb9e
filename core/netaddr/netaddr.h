// Host and port texts and IP addresses, read, judged and written the way
// Go's net package does, so addresses written for other tools mean the same
// here. The one place of the agent that parses, splits, classifies and
// formats addresses; the formatter prints a lone address (gofmt::IPString).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/netaddr/ip.h"
#include "core/runtime/error.h"

struct sockaddr;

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
// The text inside brackets: "[::1]" -> "::1"; nothing for a text that is
// not wholly in brackets.
std::optional<std::string_view> InBrackets(std::string_view text);
// A host without its brackets, a text not wholly in brackets as it is: for
// hosts as URLs write them, where an IPv6 address is bracketed also without
// a port.
std::string_view Unbracket(std::string_view host);
// The host of an endpoint as EndpointString writes it: the bracketed part
// of "[v6]:port", otherwise the text before the first ":" (the whole text
// without one); a "[" without its "]" keeps the whole text. Judges neither
// part.
std::string_view EndpointHost(std::string_view endpoint);
// The text before the last ":" and the text after it, judging neither: for
// "<pattern>:<port>" and IPv6 addresses written without brackets, where
// SplitHostPort would refuse the colons of the first part. Nothing without
// a ":".
std::optional<HostPort> CutPort(std::string_view text);

// A port written as a decimal number (an optional sign, then digits), as
// Go's strconv.Atoi reads it; nothing when it does not parse. The caller
// checks the range.
std::optional<long> ParsePortNumber(std::string_view text);
// A port written as an unsigned decimal number of at most 16 bits (leading
// zeros allowed; no sign, no blanks); nothing otherwise.
std::optional<uint16_t> ParsePort(std::string_view text);

// Dotted-decimal IPv4 or textual IPv6 (an IPv4 tail allowed, no zone):
// 4 bytes when the address has an IPv4 form (IPv4-mapped IPv6 included),
// else 16; nothing when the text is not an address.
std::optional<IP> ParseIP(std::string_view text);
// The same, also written in brackets as beside a port ("[::1]",
// "[10.0.0.1]"); a "[" without its closing "]" is refused.
std::optional<IP> ParseBracketedIP(std::string_view text);
// The address of an AF_INET (4 bytes) or AF_INET6 (16 bytes, as given)
// socket address; nothing for another family or none.
std::optional<IP> FromSockaddr(const sockaddr* sa);

// The 16-byte form; an IPv4 address becomes IPv4-mapped. An address of
// another length gives all zeros.
std::array<uint8_t, 16> To16(const IP& ip);
// Whether the address has an IPv4 form (4 bytes, or IPv4-mapped).
bool Is4(const IP& ip);
// The same address, whatever its form (Go's net.IP.Equal).
bool Equal(const IP& a, const IP& b);

// Go's classification, the same for an IPv4 address in either form.
// 0.0.0.0 (also IPv4-mapped) or ::.
bool IsUnspecified(const IP& ip);
// 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool IsLoopback(const IP& ip);
// Neither unspecified, loopback, link-local unicast (169.254.0.0/16,
// fe80::/10), multicast (224.0.0.0/4, ff00::/8) nor the IPv4 broadcast
// address; private ranges count as global.
bool IsGlobalUnicast(const IP& ip);
// A host, as a URL or a proxy rule names it, that is this host: "localhost"
// in any case, or a loopback address in any of its forms ("127.0.0.1",
// "::1", "::ffff:127.0.0.1"), also in brackets.
bool IsLoopbackHost(std::string_view host);

// An endpoint as Go's TCPAddr prints it: "10.0.0.5:9042", "[fe80::1]:9042";
// an IPv4-mapped address prints as IPv4, without brackets; no address as
// ":9042".
std::string EndpointString(const IP& ip, int port);

// An IP network, its address and prefix length in the 16-byte form (an IPv4
// /8 is a /104 over the mapped addresses).
struct IPNet {
  std::array<uint8_t, 16> ip{};
  int bits = 0;
  bool Contains(const IP& addr) const;
  // The address as an IP: 4 bytes for an IPv4(-mapped) one, else 16.
  IP Addr() const;
  // "10.0.0.5/24", "fe80::1/64": an IPv4 address with its IPv4 prefix
  // length, as Go prints an interface address.
  std::string String() const;
};
// "10.0.0.0/8", "2001:db8::/32"; nothing when it does not parse.
std::optional<IPNet> ParseCIDR(std::string_view text);

}  // namespace qx::netaddr
