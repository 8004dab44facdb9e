#include "agents/common/bindstr.h"

#include <netdb.h>
#include <sys/socket.h>

#include "core/gofmt/gofmt.h"
#include "core/netaddr/netaddr.h"
#include "core/strs/strs.h"

namespace qx::common {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A host text in the numeric grammar of the C library's inet_aton: one to
// any number of dot-separated parts, each decimal digits or 0x/0X and hex
// digits. getaddrinfo reads such texts itself (octal 010 is 8, 1.2.3 is
// 1.2.0.3, 2130706433 is 127.0.0.1) and never asks a name server; only the
// dotted-decimal form, which GetBindStr takes first, is a valid address.
bool LegacyNumericHost(std::string_view host) {
  for (std::string_view part : strs::Split(host, ".")) {
    std::string_view digits = part;
    bool hex = false;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      digits = part.substr(2);
      hex = true;
    }
    for (char c : digits) {
      if (!(hex ? IsHexDigit(c) : IsDigit(c))) return false;
    }
  }
  return true;
}

// Host and port of "host:port" for the resolver: no brackets, blanks,
// commas, "@" or "!", exactly one ":" with text on both sides, a valid port,
// and a host that is a name rather than a legacy numeric address form.
bool SplitHostAndPort(std::string_view s, std::string* host, uint16_t* port) {
  if (s.find_first_of("[] ,@!") != std::string_view::npos) return false;
  // Without brackets a second ":" is "too many colons".
  auto hp = netaddr::SplitHostPort(s);
  if (!hp || hp->host.empty() || hp->port.empty()) return false;
  if (LegacyNumericHost(hp->host)) return false;
  auto pt = netaddr::ParsePort(hp->port);
  if (!pt) return false;
  *host = std::move(hp->host);
  *port = *pt;
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> PlatformResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per socket type
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (auto ip = netaddr::FromSockaddr(a->ai_addr)) out.push_back(gofmt::IPString(ip->bytes));
  }
  ::freeaddrinfo(res);
  return out;
}

std::optional<netaddr::IP> GetIP(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  return netaddr::ParseBracketedIP(text);
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? gofmt::IPString(ip->bytes) : std::string();
}

std::string GetBindStr(std::string_view s) {
  if (s.size() < 3) return "";
  // The port follows the last ":", the address comes before it.
  std::optional<netaddr::HostPort> hp = netaddr::CutPort(s);
  if (!hp) return "";
  std::string addr = std::move(hp->host);
  if (s.front() == '[') {
    // "[addr]:port".
    std::optional<std::string_view> inner = netaddr::InBrackets(addr);
    if (!inner) return "";
    addr = std::string(*inner);
  } else if (addr == "0") {
    addr = "::";  // "0:port": the IPv6 unspecified address
  } else if (addr.ends_with(':')) {
    // IPv6 without brackets: a ":" that belongs to a "::" stays with the
    // address ("::1" is [::]:1).
    addr += ':';
  }
  auto port = netaddr::ParsePort(hp->port);
  if (!port) return "";
  auto ip = GetIP(addr);
  if (!ip) return "";
  return netaddr::EndpointString(*ip, *port);
}

std::optional<std::vector<std::string>> GetOrResolveBindStr(std::string_view endpoint, const HostResolver& resolve) {
  if (std::string b = GetBindStr(endpoint); !b.empty()) return std::vector<std::string>{b};
  std::string host;
  uint16_t port = 0;
  if (!SplitHostAndPort(endpoint, &host, &port)) return std::nullopt;
  auto addrs = resolve(host);
  if (!addrs) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& a : *addrs) {
    auto ip = GetIP(a);
    if (!ip) continue;
    out.push_back(netaddr::EndpointString(*ip, port));
  }
  return out;
}

}  // namespace qx::common
