/*
 * Turns endpoint texts into address bytes and a port, writes them back as text, and resolves a
 * comma-separated binding list against the test device. ParseTCPAddr stores an IPv4-mapped IPv6
 * address as its 4 IPv4 bytes, so IsIPv4 and String treat it as IPv4.
 * DenormalizeTestDeviceBindings skips pieces that do not parse, expands unspecified addresses into
 * the device's loopback addresses, then drops duplicates and sorts by String's text.
 */
#include "agents/proto/tcp/sniffer/bind_adapter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace qx::sniffer::bindadapter {

namespace {

bool IsUnspecified(const std::vector<uint8_t>& ip) {
  return std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

std::string TCPAddr::String() const {
  const std::string host = gofmt::IPString(IP);
  return (IsIPv4() ? host : "[" + host + "]") + ":" + std::to_string(Port);
}

std::optional<TCPAddr> ParseTCPAddr(const std::string& text) {
  // The last colon, so the colons inside a bracketed host do not split it: "[::1]:80" gives host
  // "[::1]" and port "80".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars reads "-1" as -1, which the range test rejects, and stops at "80x", which the end
  // test rejects.
  if (ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) return std::nullopt;
  TCPAddr a;
  a.Port = p;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    uint8_t b[16];
    if (inet_pton(AF_INET6, host.c_str(), b) != 1) return std::nullopt;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, b)) {
      a.IP.assign(b + 12, b + 16);
    } else {
      a.IP.assign(b, b + 16);
    }
    return a;
  }
  uint8_t b[4];
  if (inet_pton(AF_INET, host.c_str(), b) != 1) return std::nullopt;
  a.IP.assign(b, b + 4);
  return a;
}

int Netdevice::Port() const {
  if (Binds.empty()) return -1;
  const int p = Binds.front().Port;
  for (const TCPAddr& b : Binds) {
    if (b.Port != p) return -1;
  }
  return p;
}

std::string Netdevice::String() const {
  std::string flags;
  if (Err) flags += "Error ";
  if (IsLoopback) flags += "IsLoopback ";
  std::string binds;
  for (const TCPAddr& b : Binds) {
    if (!binds.empty()) binds += " | ";
    binds += b.String();
  }
  return gofmt::Sprintf("%s(%s%s)", Name, flags, binds);
}

Netdevice DenormalizeTestDeviceBindings(const std::string& bindingscsv, bool supportIPv6) {
  Netdevice dev;
  dev.Name = kTestDevice;
  const std::vector<std::vector<uint8_t>> deviceAddrs = {{127, 0, 0, 1},
                                                         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  std::vector<TCPAddr> found;
  size_t start = 0;
  // With <=, an empty text or a trailing comma yields a last empty piece, which fails to parse and
  // is skipped.
  while (start <= bindingscsv.size()) {
    size_t comma = bindingscsv.find(',', start);
    if (comma == std::string::npos) comma = bindingscsv.size();
    const std::optional<TCPAddr> parsed = ParseTCPAddr(bindingscsv.substr(start, comma - start));
    start = comma + 1;
    if (!parsed) continue;
    TCPAddr ep = *parsed;
    bool v4 = ep.IsIPv4();
    const bool unspecified = IsUnspecified(ep.IP);
    if (!v4 && !supportIPv6) {
      if (!unspecified) continue;  // a specific IPv6 endpoint without IPv6 support
      ep.IP = {0, 0, 0, 0};
      v4 = true;
    }
    if (unspecified) {
      for (const auto& a : deviceAddrs) {
        if (a.size() == 4 || !v4) found.push_back(TCPAddr{a, ep.Port});
      }
      continue;
    }
    found.push_back(ep);
  }
  std::set<std::string> seen;
  std::vector<std::pair<std::string, TCPAddr>> unique;
  for (TCPAddr& a : found) {
    std::string text = a.String();
    if (seen.insert(text).second) unique.emplace_back(std::move(text), std::move(a));
  }
  std::sort(unique.begin(), unique.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (auto& [text, a] : unique) dev.Binds.push_back(std::move(a));
  return dev;
}

}  // namespace qx::sniffer::bindadapter
