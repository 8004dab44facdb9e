/*
 * Reads host:port texts, port numbers, IP addresses and CIDR networks. Every address is kept in 16
 * bytes with IPv4 stored behind kV4Prefix, so Is4, IsLoopback, IPNet::Contains and ParseCIDR all
 * count prefix bits over that form: an IPv4 /8 becomes 104 bits.
 */
#include "agents/net/proxy/addr.h"

#include <arpa/inet.h>

#include <cstring>

namespace qx::proxy {

namespace {

rt::Error AddrError(std::string_view addr, const char* why) {
  return rt::Error::New("address " + std::string(addr) + ": " + why);
}

constexpr IP kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

}  // namespace

rt::Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  // The port is whatever follows the last colon; an empty input has no colon and returns here, so
  // hostport[0] below is never read on empty text.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  size_t j = 0, k = 0;
  HostPort out;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // The closing bracket must be directly followed by that last colon: "[::1]:80" gives host
    // "::1", while in "[::1]:80:90" the colon after the bracket is not the last one.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return AddrError(hostport, kTooManyColons);
      return AddrError(hostport, kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    if (out.host.find(':') != std::string::npos) return AddrError(hostport, kTooManyColons);
  }
  // j and k step past the one bracket pair already accepted; without brackets both are zero, so
  // any bracket anywhere is an error.
  if (hostport.find('[', j) != std::string_view::npos) return AddrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return AddrError(hostport, "unexpected ']' in address");
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::optional<long> ParsePortNumber(std::string_view text) {
  size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  if (pos == text.size()) return std::nullopt;
  long v = 0;
  for (; pos < text.size(); pos++) {
    char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    // Anything this large is out of any port's range; stop before overflow.
    if (v > 1000000000L) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string and refuses what Go's ParseIP
  // refuses (leading zeros in IPv4 parts, zones).
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IP ip{};
  in_addr v4;
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    ip = kV4Prefix;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, buf, &v6) == 1) {
    std::memcpy(ip.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool Is4(const IP& ip) { return std::memcmp(ip.data(), kV4Prefix.data(), 12) == 0; }

bool IsLoopback(const IP& ip) {
  if (Is4(ip)) return ip[12] == 127;
  static constexpr IP kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kLoopback6;
}

bool IPNet::Contains(const IP& addr) const {
  int full = bits / 8;
  if (std::memcmp(ip.data(), addr.data(), full) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip[full] & mask) == (addr[full] & mask);
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IP> ip = ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  // A decimal length without sign or leading zeros, at most the address's bits.
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // IPv4 is decided by the text, not by Is4, so a mapped address written in IPv6 form takes
  // lengths up to 128.
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  IPNet net;
  net.bits = v4 ? n + 96 : n;
  // The network address: the host bits cleared.
  for (int b = 0; b < 16; b++) {
    int keep = net.bits - b * 8;
    uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    net.ip[b] = (*ip)[b] & mask;
  }
  return net;
}

}  // namespace qx::proxy
