#include "agents/proto/tcp/sniffer/netdevice.h"

#include <cstring>

#include "core/gofmt/gofmt.h"
#include "core/netaddr/netaddr.h"

namespace qx::sniffer {

bool TCPAddr::IsIPv4() const {
  static const uint8_t v4prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return IP.size() == 4 || (IP.size() == 16 && std::memcmp(IP.data(), v4prefix, 12) == 0);
}

std::string TCPAddr::String() const {
  const std::string host = gofmt::IPString(IP);
  return (IsIPv4() ? host : "[" + host + "]") + ":" + std::to_string(Port);
}

rt::Result<TCPAddr> ResolveTCPAddr(const std::string& text) {
  auto fail = [&](const std::string& why) -> rt::Result<TCPAddr> { return rt::Error::New("address " + text + ": " + why); };
  auto hp = netaddr::SplitHostPort(text);
  if (!hp) return hp.err();
  const std::string& port = hp->port;
  if (port.empty() || port.size() > 5) return fail("invalid port");
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port");
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return fail("invalid port");
  auto ip = netaddr::ParseIP(hp->host);
  if (!ip) return fail("not a numeric IP address");
  return TCPAddr{std::move(ip->bytes), p};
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
  for (size_t i = 0; i < Binds.size(); ++i) {
    if (i > 0) binds += " | ";
    binds += Binds[i].String();
  }
  return gofmt::Sprintf("%s(%s%s)", Name, flags, binds);
}

}  // namespace qx::sniffer
