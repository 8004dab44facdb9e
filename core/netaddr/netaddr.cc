/*
 * Parses, splits, joins, classifies and prints IP addresses and host:port texts. Addresses are IP
 * byte vectors of 4 or 16 bytes, produced by ParseIP and FromSockaddr. To16 widens an IPv4 address
 * to the IPv4-mapped form through kV4Prefix, and Is4, Equal, the Is tests and IPNet work on that
 * 16-byte form. IPNet always stores 16 bytes, so an IPv4 prefix length is kept plus 96. Host:port
 * errors come from AddrError; the other functions answer with nullopt or false.
 */
#include "core/netaddr/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>

#include "core/gofmt/gofmt.h"

namespace qx::netaddr {

namespace {

rt::Error AddrError(std::string_view addr, const char* why) {
  return rt::Error::New("address " + std::string(addr) + ": " + why);
}

// Ten zero bytes then ff ff form the first 12 bytes of every IPv4-mapped address; they are used
// both to recognize that form and to build it.
constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

rt::Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr const char* kMissingPort = "missing port in address";
  constexpr const char* kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  // With no colon at all there is no port; past this check the text is non-empty, so hostport[0]
  // is in range.
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);
  size_t j = 0, k = 0;
  HostPort out;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // The ']' must sit right before the last ':'. "[::1]:80" gives host "::1", "[::1]:80:90" fails
    // as too many colons, and "[::1]x:80" fails as a missing port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return AddrError(hostport, kTooManyColons);
      return AddrError(hostport, kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    j = 1;
    // j and k make the stray-bracket searches below start after the brackets already consumed.
    k = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, i));
    // An unbracketed host with a colon, as in "::1:80", is refused.
    if (out.host.find(':') != std::string::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return AddrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return AddrError(hostport, "unexpected ']' in address");
  // The port may be empty: "host:" gives port "" and no error.
  out.port = std::string(hostport.substr(i + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::optional<std::string_view> InBrackets(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  return text.substr(1, text.size() - 2);
}

std::string_view Unbracket(std::string_view host) { return InBrackets(host).value_or(host); }

// Without brackets the cut is at the first ':', so an unbracketed "fe80::1" gives "fe80".
std::string_view EndpointHost(std::string_view endpoint) {
  if (!endpoint.empty() && endpoint.front() == '[') {
    const size_t end = endpoint.find(']');
    return end == std::string_view::npos ? endpoint : endpoint.substr(1, end - 1);
  }
  return endpoint.substr(0, endpoint.find(':'));
}

std::optional<HostPort> CutPort(std::string_view text) {
  const size_t i = text.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  // The last ':' splits the text, so "fe80::1:9042" gives "fe80::1" and "9042".
  return HostPort{std::string(text.substr(0, i)), std::string(text.substr(i + 1))};
}

std::optional<long> ParsePortNumber(std::string_view text) {
  size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  // An empty text or a lone sign gives nothing.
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

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // The range is checked after each digit: "65536" fails on its last digit, and "00080" gives
    // 80.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string and refuses what Go's ParseIP
  // refuses (leading zeros in IPv4 parts, zones); no address text is longer.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  uint8_t b[16];
  // IPv4 text is tried first and gives 4 bytes.
  if (::inet_pton(AF_INET, buf, b) == 1) return IP{{b, b + 4}};
  if (::inet_pton(AF_INET6, buf, b) != 1) return std::nullopt;
  if (std::memcmp(b, kV4Prefix.data(), kV4Prefix.size()) == 0) return IP{{b + 12, b + 16}};
  return IP{{b, b + 16}};
}

std::optional<IP> ParseBracketedIP(std::string_view text) {
  // A "[" left on by Unbracket is no address.
  return ParseIP(Unbracket(text));
}

std::optional<IP> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    return IP{{b, b + 4}};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    // The IPv6 address is kept as given, so unlike ParseIP a mapped address stays 16 bytes here.
    return IP{{b, b + 16}};
  }
  return std::nullopt;
}

std::array<uint8_t, 16> To16(const IP& ip) {
  std::array<uint8_t, 16> out{};
  if (ip.bytes.size() == 16) {
    std::memcpy(out.data(), ip.bytes.data(), 16);
  } else if (ip.bytes.size() == 4) {
    std::memcpy(out.data(), kV4Prefix.data(), kV4Prefix.size());
    std::memcpy(out.data() + 12, ip.bytes.data(), 4);
  }
  return out;
}

bool Is4(const IP& ip) {
  return ip.bytes.size() == 4 ||
         (ip.bytes.size() == 16 && std::memcmp(ip.bytes.data(), kV4Prefix.data(), kV4Prefix.size()) == 0);
}

bool Equal(const IP& a, const IP& b) {
  // Equal lengths compare raw bytes, so two empty IPs are equal. Different lengths are equal only
  // when they are the 4- and 16-byte forms of one address.
  if (a.bytes.size() == b.bytes.size()) return a.bytes == b.bytes;
  const bool known = (a.bytes.size() == 4 || a.bytes.size() == 16) && (b.bytes.size() == 4 || b.bytes.size() == 16);
  return known && To16(a) == To16(b);
}

namespace {
bool Known(const IP& ip) { return ip.bytes.size() == 4 || ip.bytes.size() == 16; }
}  // namespace

bool IsUnspecified(const IP& ip) {
  if (!Known(ip)) return false;
  const std::array<uint8_t, 16> b = To16(ip);
  // For an IPv4 form only the last four bytes matter, because its first 12 bytes are the mapped
  // prefix.
  const size_t from = Is4(ip) ? 12 : 0;
  for (size_t i = from; i < 16; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

bool IsLoopback(const IP& ip) {
  if (!Known(ip)) return false;
  const std::array<uint8_t, 16> b = To16(ip);
  // Any 127.x.x.x matches, judged from the first IPv4 byte alone.
  if (Is4(ip)) return b[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == kLoopback6;
}

bool IsGlobalUnicast(const IP& ip) {
  if (!Known(ip) || IsUnspecified(ip) || IsLoopback(ip)) return false;
  const std::array<uint8_t, 16> b = To16(ip);
  if (Is4(ip)) {
    const uint8_t* v4 = b.data() + 12;
    if (v4[0] == 169 && v4[1] == 254) return false;  // link-local
    if ((v4[0] & 0xF0) == 0xE0) return false;        // multicast
    return !(v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255);
  }
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10
  return b[0] != 0xFF;                                      // multicast
}

bool IsLoopbackHost(std::string_view host) {
  // Requiring exactly 9 characters makes "localhost" match in any case, but not as a prefix.
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) return true;
  const std::optional<IP> ip = ParseBracketedIP(host);
  return ip && IsLoopback(*ip);
}

std::string EndpointString(const IP& ip, int port) {
  // A mapped address prints dotted, so it takes no brackets.
  return JoinHostPort(ip.bytes.empty() ? "" : gofmt::IPString(ip.bytes), std::to_string(port));
}

bool IPNet::Contains(const IP& addr) const {
  if (addr.bytes.size() != 4 && addr.bytes.size() != 16) return false;
  const std::array<uint8_t, 16> a = To16(addr);
  // Whole bytes are compared first, then the top rest bits of the next byte. An IPv4 /20 is 116
  // bits, so 14 bytes are compared and then byte 14 under mask 0xf0.
  const int full = bits / 8;
  if (std::memcmp(ip.data(), a.data(), static_cast<size_t>(full)) != 0) return false;
  const int rest = bits % 8;
  // At bits == 128 this returns before ip[full] would be read.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip[full] & mask) == (a[full] & mask);
}

IP IPNet::Addr() const {
  IP addr{{ip.begin(), ip.end()}};
  // An IPv4 network drops the 12-byte prefix and comes back as 4 bytes.
  if (Is4(addr)) addr.bytes.erase(addr.bytes.begin(), addr.bytes.begin() + 12);
  return addr;
}

std::string IPNet::String() const {
  const IP addr{{ip.begin(), ip.end()}};
  // bits counts the mapped prefix, so 120 prints as /24.
  if (Is4(addr)) return gofmt::IPString(addr.bytes) + "/" + std::to_string(bits >= 96 ? bits - 96 : 0);
  return gofmt::IPString(addr.bytes) + "/" + std::to_string(bits);
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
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
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (n > (v4 ? 32 : 128)) return std::nullopt;
  IPNet net;
  net.bits = v4 ? n + 96 : n;
  const std::array<uint8_t, 16> a = To16(*ip);
  // The network address: the host bits cleared.
  for (int b = 0; b < 16; b++) {
    const int keep = net.bits - b * 8;
    // For bits 116, byte 13 keeps all 8 bits, byte 14 keeps 4 (mask 0xf0) and byte 15 keeps none.
    const uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    net.ip[b] = a[b] & mask;
  }
  return net;
}

}  // namespace qx::netaddr
