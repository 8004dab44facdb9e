// Bind strings: one server endpoint (address and port) in its normal form.
// IPv4 addresses, IPv4-mapped IPv6 addresses included, read "10.0.0.1:9042";
// other IPv6 addresses read "[fe80::1]:9042" in their canonical text; the
// port is decimal without leading zeros.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/netaddr/ip.h"

namespace qx::common {

// An IP address text as netaddr::ParseBracketedIP reads it (4 bytes when it
// has an IPv4 form, else 16); texts of fewer than 2 characters are refused.
std::optional<netaddr::IP> GetIP(std::string_view text);
// Canonical text of GetIP's address, or empty.
std::string GetIPStr(std::string_view text);

// Normal form of a numeric endpoint ("10.0.0.1:09042", "[::1]:9042",
// "fe80::1:9042", "0:9042"), or empty when the text is not one.
std::string GetBindStr(std::string_view endpoint);

// A host-name lookup: every address text of the host in the resolver's
// order, or no value when the lookup fails.
using HostResolver = std::function<std::optional<std::vector<std::string>>(const std::string& host)>;
// The platform resolver (getaddrinfo).
std::optional<std::vector<std::string>> PlatformResolve(const std::string& host);

// GetBindStr's text when the endpoint is numeric; otherwise the endpoint is
// a host name and a port, and the result holds one normal-form text per
// address `resolve` gives for the host (duplicates kept). No value when the
// text is neither, or the lookup fails. A host made of digits, dots and
// 0x-prefixed hex parts that is not a dotted-decimal address ("010.0.0.1",
// "1.2.3", "0x7f.1", "2130706433") is invalid, never handed to the resolver,
// which would read it as octal, hexadecimal or a short form.
std::optional<std::vector<std::string>> GetOrResolveBindStr(std::string_view endpoint,
                                                            const HostResolver& resolve = PlatformResolve);

}  // namespace qx::common
