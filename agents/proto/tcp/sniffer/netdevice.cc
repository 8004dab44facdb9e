/*
 * Parses numeric endpoint text into a TCPAddr, and derives a device's shared bind port and its
 * display text.
 */
#include "agents/proto/tcp/sniffer/netdevice.h"

#include "core/gofmt/gofmt.h"
#include "core/netaddr/netaddr.h"

namespace qx::sniffer {

bool TCPAddr::IsIPv4() const { return netaddr::Is4(IP); }

std::string TCPAddr::String() const { return netaddr::EndpointString(IP, Port); }

// SplitHostPort's own error passes through as it is; a bad port or a host that is not a numeric IP
// gets an error naming the whole text, and no name lookup is tried.
rt::Result<TCPAddr> ResolveTCPAddr(const std::string& text) {
  auto fail = [&](const std::string& why) -> rt::Result<TCPAddr> { return rt::Error::New("address " + text + ": " + why); };
  auto hp = netaddr::SplitHostPort(text);
  if (!hp) return hp.err();
  const std::optional<uint16_t> port = netaddr::ParsePort(hp->port);
  if (!port) return fail("invalid port");
  auto ip = netaddr::ParseIP(hp->host);
  if (!ip) return fail("not a numeric IP address");
  return TCPAddr{std::move(*ip), *port};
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
