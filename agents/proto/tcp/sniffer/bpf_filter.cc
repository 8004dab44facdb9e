#include "agents/proto/tcp/sniffer/bpf_filter.h"

#include <algorithm>

#include "core/gofmt/gofmt.h"

namespace qx::sniffer {

std::string PlainFilter(const std::vector<TCPAddr>& binds, uint8_t captureSubsampling) {
  const unsigned n = std::min<unsigned>(captureSubsampling, kMaxCaptureSubsampling);
  // 2^n as an 8-bit value: n = 8 gives 0, which tests the whole low byte.
  const auto d = static_cast<uint8_t>(1u << n);
  const std::string mask = (d == 1 || d == 0) ? "" : "&" + std::to_string(d - 1);

  const bool allIPv4 = std::all_of(binds.begin(), binds.end(), [](const auto& b) { return b.IsIPv4(); });
  std::string filter = allIPv4 ? "ip proto \\tcp and (" : "tcp and (";

  int sharedPort = -1;
  if (!binds.empty()) {
    sharedPort = binds.front().Port;
    for (const auto& b : binds) {
      if (b.Port != sharedPort) sharedPort = -1;
    }
  }
  if (sharedPort >= 0 && binds.size() > 1 && d == 1) {
    std::string hosts, srcHosts;
    for (const auto& b : binds) {
      const std::string ip = gofmt::IPString(b.IP);
      if (!hosts.empty()) {
        hosts += " or ";
        srcHosts += " or ";
      }
      hosts += "dst host " + ip;
      srcHosts += "src host " + ip;
    }
    filter += gofmt::Sprintf("(dst port %d and (%s)) or (src port %d and (%s))", sharedPort, hosts, sharedPort, srcHosts);
  } else {
    bool first = true;
    for (const auto& b : binds) {
      if (!first) filter += " or ";
      first = false;
      const std::string ip = gofmt::IPString(b.IP);
      if (b.IsIPv4() && d != 1) {
        // The client port is the source port of requests and the destination
        // port of responses; its low byte is byte 1 or byte 3 of the header.
        filter += gofmt::Sprintf("(dst host %s and dst port %d and tcp[1]%s=0) or (src host %s and src port %d and tcp[3]%s=0)",
                                 ip, b.Port, mask, ip, b.Port, mask);
      } else {
        filter += gofmt::Sprintf("(dst host %s and dst port %d) or (src host %s and src port %d)", ip, b.Port, ip, b.Port);
      }
    }
  }
  return filter + ")";
}

std::string VlanFilter(const std::string& filter, int64_t vlanLevel, int64_t vlanId) {
  const std::string base = "(" + filter + ")";
  std::string out = base;
  for (int64_t i = 0; i < vlanLevel; ++i) {
    if (i == 0 && vlanId != 0) {
      out += gofmt::Sprintf(" or ((vlan %d) and %s)", vlanId, base);
    } else {
      out += gofmt::Sprintf(" or (vlan and %s)", base);
    }
  }
  return out;
}

}  // namespace qx::sniffer
