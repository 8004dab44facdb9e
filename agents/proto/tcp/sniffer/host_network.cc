/*
 * Lists the host's network interfaces by combining two system calls: if_nameindex supplies the
 * interface names in order, then each getifaddrs entry adds its flags and addresses to the
 * interface it names. Capture devices come straight from pcap::FindAllDevs. SystemNetwork hands
 * out one shared instance of this system-backed HostNetwork.
 */
#include "agents/proto/tcp/sniffer/host_network.h"

#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <bit>

#include "core/netaddr/netaddr.h"
#include "core/runtime/error.h"

namespace qx::sniffer {
namespace {

// Only these five kernel flags carry over into pcap flag bits; any other IFF_ bit is dropped.
uint32_t FlagsOf(unsigned int f) {
  uint32_t bits = 0;
  if (f & IFF_UP) bits |= pcap::FlagUp;
  if (f & IFF_BROADCAST) bits |= pcap::FlagBroadcast;
  if (f & IFF_LOOPBACK) bits |= pcap::FlagLoopback;
  if (f & IFF_POINTOPOINT) bits |= pcap::FlagPointToPoint;
  if (f & IFF_MULTICAST) bits |= pcap::FlagMulticast;
  return bits;
}

// The address and prefix length of one getifaddrs entry, as Go lists an
// interface address (10.0.0.5/24, fe80::1/64); none for other families.
std::optional<netaddr::IPNet> AddrOf(const ifaddrs* a) {
  const std::optional<netaddr::IP> ip = netaddr::FromSockaddr(a->ifa_addr);
  if (!ip) return std::nullopt;
  netaddr::IPNet net{netaddr::To16(*ip), 128};
  // An IPv4 address's prefix counts within the 32 bits of its mapped form.
  const int over = ip->bytes.size() == 4 ? 96 : 0;
  if (const std::optional<netaddr::IP> mask = netaddr::FromSockaddr(a->ifa_netmask)) {
    int ones = 0;
    for (uint8_t b : mask->bytes) ones += std::popcount(static_cast<unsigned>(b));
    net.bits = over + ones;
  }
  return net;
}

class System : public HostNetwork {
 public:
  rt::Result<std::vector<NetInterface>> Interfaces() override {
    struct if_nameindex* names = ::if_nameindex();
    // If the name list fails, the call returns an error and no interfaces at all.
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
      // If only the address query fails, the names are still returned, each carrying the same
      // error, with no flags and no addresses.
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
        // The ':' check means "eth10" is never taken for "eth1".
        if (name == i.Name || (name.size() > i.Name.size() && name.compare(0, i.Name.size(), i.Name) == 0 &&
                               name[i.Name.size()] == ':')) {
          iface = &i;
          break;
        }
      }
      if (iface == nullptr) continue;
      // Flags are ORed only from entries with the exact name, since one interface appears once per
      // address family; labeled entries add addresses only.
      if (name == iface->Name) iface->Flags.bits |= FlagsOf(a->ifa_flags);
      if (a->ifa_addr == nullptr) continue;
      if (std::optional<netaddr::IPNet> n = AddrOf(a)) iface->Addrs.push_back(*n);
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
