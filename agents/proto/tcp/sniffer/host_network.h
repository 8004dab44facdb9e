// The host's network interfaces as the capture-device code sees them: the
// platform's interface table (names, flags, addresses with prefix lengths)
// and the capture library's device listing. Tests inject their own table.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "core/netaddr/netaddr.h"
#include "core/runtime/error.h"

namespace qx::sniffer {

// One interface of the platform's table.
struct NetInterface {
  std::string Name;
  pcap::InterfaceFlags Flags;
  // The addresses with their prefix lengths (10.0.0.5/24, fe80::1/64: the
  // address itself, not the network), in the platform's order.
  std::vector<netaddr::IPNet> Addrs;
  // Set when the interface's addresses could not be listed.
  rt::Error AddrsErr;
};

class HostNetwork {
 public:
  virtual ~HostNetwork() = default;
  // Every interface in index order.
  virtual rt::Result<std::vector<NetInterface>> Interfaces() = 0;
  // The capture library's devices (pcap::FindAllDevs).
  virtual rt::Result<std::vector<pcap::Interface>> CaptureDevices() = 0;

  // The lines the capture-device code writes once about a host: the
  // interface listing and the address-source message. SystemNetwork is the
  // agent's one view of its host, so they come once per process.
  struct OnceLogged {
    std::atomic<bool> interfaces{false};
    std::atomic<bool> fetchAddrMethod{false};
  };
  OnceLogged logged;
};

// The running host (getifaddrs and libpcap), in the calling thread's
// network namespace.
HostNetwork& SystemNetwork();

}  // namespace qx::sniffer
