#include "agents/proto/tcp/sniffer/host_network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cstring>

#include "core/runtime/error.h"

namespace qx::sniffer {
namespace {

uint32_t FlagsOf(unsigned int f) {
  uint32_t bits = 0;
  if (f & IFF_UP) bits |= pcap::FlagUp;
  if (f & IFF_BROADCAST) bits |= pcap::FlagBroadcast;
  if (f & IFF_LOOPBACK) bits |= pcap::FlagLoopback;
  if (f & IFF_POINTOPOINT) bits |= pcap::FlagPointToPoint;
  if (f & IFF_MULTICAST) bits |= pcap::FlagMulticast;
  return bits;
}

int PrefixLength(const uint8_t* mask, size_t n) {
  int ones = 0;
  for (size_t i = 0; i < n; ++i) ones += std::popcount(static_cast<unsigned>(mask[i]));
  return ones;
}

// "addr/prefix" of one getifaddrs entry, or empty for other families.
std::string AddrText(const ifaddrs* a) {
  char buf[INET6_ADDRSTRLEN];
  if (a->ifa_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return "";
    int prefix = 32;
    if (a->ifa_netmask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
      prefix = PrefixLength(reinterpret_cast<const uint8_t*>(&m->sin_addr), 4);
    }
    return std::string(buf) + "/" + std::to_string(prefix);
  }
  if (a->ifa_addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return "";
    int prefix = 128;
    if (a->ifa_netmask != nullptr) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
      prefix = PrefixLength(reinterpret_cast<const uint8_t*>(&m->sin6_addr), 16);
    }
    return std::string(buf) + "/" + std::to_string(prefix);
  }
  return "";
}

class System : public HostNetwork {
 public:
  rt::Result<std::vector<NetInterface>> Interfaces() override {
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) return rt::Error::New("route ip+net: " + rt::ErrnoText(errno));
    std::vector<NetInterface> out;
    for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
      NetInterface i;
      i.Name = n->if_name;
      out.push_back(std::move(i));
    }
    ::if_freenameindex(names);

    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
      const rt::Error e = rt::Error::New("route ip+net: " + rt::ErrnoText(errno));
      for (NetInterface& i : out) i.AddrsErr = e;
      return out;
    }
    for (const ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr) continue;
      // IPv4 addresses with a label report it ("eth0:1"); it starts with
      // the interface name.
      std::string name = a->ifa_name;
      NetInterface* iface = nullptr;
      for (NetInterface& i : out) {
        if (name == i.Name || (name.size() > i.Name.size() && name.compare(0, i.Name.size(), i.Name) == 0 &&
                               name[i.Name.size()] == ':')) {
          iface = &i;
          break;
        }
      }
      if (iface == nullptr) continue;
      if (name == iface->Name) iface->Flags.bits |= FlagsOf(a->ifa_flags);
      if (a->ifa_addr == nullptr) continue;
      if (std::string t = AddrText(a); !t.empty()) iface->Addrs.push_back(std::move(t));
    }
    ::freeifaddrs(all);
    return out;
  }

  rt::Result<std::vector<pcap::Interface>> CaptureDevices() override { return pcap::FindAllDevs(); }
};

}  // namespace

HostNetwork& SystemNetwork() {
  static System s;
  return s;
}

}  // namespace qx::sniffer
