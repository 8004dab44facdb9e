#include "agents/proto/tcp/sniffer/capture_devices.h"

#include <re2/re2.h>

#include <map>
#include <set>

#include "agents/sys/ps/server_netns.h"
#include "core/netaddr/netaddr.h"
#include "core/runtime/errorf.h"
#include "core/strs/strs.h"
#include "log/log.h"

namespace qx::sniffer {
namespace {

// " <Iface: %s Flags: %s Addrs: %v>" for every device of a listing.
template <class Addrs>
std::string DeviceText(const std::string& name, const pcap::InterfaceFlags& flags, const Addrs& addrs) {
  return gofmt::Sprintf(" <Iface: %s Flags: %s Addrs: %v>", name, flags.String(), addrs);
}

// "10.0.0.5/24" for each address, as Go lists an interface's addresses.
std::vector<std::string> AddrTexts(const std::vector<netaddr::IPNet>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const netaddr::IPNet& a : addrs) out.push_back(a.String());
  return out;
}

// Both interface listings, once per process, inside the server's namespace.
void LogInterfacesOnce(HostNetwork& net) {
  if (net.logged.interfaces.exchange(true)) return;
  ps::NetNsRelease release = ps::SetDefaultNetNamespace();

  auto [devs, perr] = net.CaptureDevices();
  if (perr) {
    log::Warnf("IFlist/pcap: cannot list network interfaces: %v", perr);
  } else if (devs.empty()) {
    log::Warnf("IFlist/pcap: no network interfaces detected");
  } else {
    std::string line = "IFlist/pcap:";
    for (const pcap::Interface& d : devs) line += DeviceText(d.Name, d.Flags, d.Addresses);
    log::Printf("%s", line);
  }

  auto ifs = net.Interfaces();
  if (!ifs) {
    log::Warnf("IFlist/net: cannot list network interfaces: %v", ifs.err());
  } else if (ifs->empty()) {
    log::Warnf("IFlist/net: no network interfaces detected");
  } else {
    std::string line = "IFlist/net:";
    for (const NetInterface& i : *ifs) {
      line += DeviceText(i.Name, i.Flags, i.AddrsErr ? std::vector<std::string>{} : AddrTexts(i.Addrs));
    }
    log::Printf("%s", line);
  }
}

}  // namespace

std::vector<std::string> NetworkDevices() {
  // A fixed name needs no namespace: only listings and captures enter it.
  return {"any"};
}

namespace {

// The log levels of one binding resolution: with quiet every message goes to
// a level beyond any configurable one.
struct BindLevels {
  explicit BindLevels(bool quiet)
      : INFO(log::INFO * (quiet ? 99 : 1)), WARN(log::WARN * (quiet ? 99 : 1)), DEBUG(log::DEBUG * (quiet ? 99 : 1)) {}
  log::LogLevel INFO, WARN, DEBUG;
};

// One address of the device: as listed (10.0.0.5/24) and the address alone.
struct DevAddr {
  netaddr::IPNet listed;
  netaddr::IP ip;
};

// The device's addresses; sets dev.Err when "any" has none, and
// dev.IsLoopback for a named device. *found: the device is "any" or a named
// interface of this host (not the capture-file device).
std::vector<netaddr::IPNet> DeviceAddresses(const std::string& device, HostNetwork& net, const BindLevels& lv,
                                            Netdevice& dev, bool* found) {
  *found = false;
  std::vector<netaddr::IPNet> addrs;
  if (device == kOfflineTestDevice) {
    const netaddr::IP v4{{127, 0, 0, 1}}, v6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    addrs = {netaddr::IPNet{netaddr::To16(v4), 128}, netaddr::IPNet{netaddr::To16(v6), 128}};
    log::Writef(lv.INFO, "testing device addr: %v", std::vector<gofmt::IP>{v4, v6});
    return addrs;
  }
  if (device == "any") {
    auto ifs = net.Interfaces();
    if (ifs) {
      for (const NetInterface& i : *ifs) {
        if (!i.AddrsErr) addrs.insert(addrs.end(), i.Addrs.begin(), i.Addrs.end());
      }
    }
    if (!ifs || addrs.empty()) {
      // The listing's error, or none when it worked but held no address.
      std::string text = gofmt::Sprintf("iface %s error retrieving addresses: %s", device, ifs.err().String());
      dev.Err = ifs ? rt::Error::New(std::move(text)) : ifs.err().WrapAs(std::move(text));
      log::Writef(lv.WARN, "%s", dev.Err.String());
      return {};
    }
    log::Writef(lv.INFO, "iface %s addresses: %v", device, AddrTexts(addrs));
    *found = true;
    return addrs;
  }
  if (!net.logged.fetchAddrMethod.exchange(true)) log::Printf("Using net package to list network interfaces");
  auto ifs = net.Interfaces();
  const NetInterface* iface = nullptr;
  if (ifs) {
    for (const NetInterface& i : *ifs) {
      if (i.Name == device) {
        iface = &i;
        break;
      }
    }
  }
  if (iface == nullptr) {
    log::Writef(lv.INFO, "no iface matches %s", device);
    return addrs;
  }
  *found = true;
  dev.IsLoopback = (iface->Flags.bits & pcap::FlagLoopback) != 0;
  if (iface->AddrsErr) {
    log::Writef(lv.INFO, "iface %s err: %s", device, iface->AddrsErr);
    return addrs;
  }
  addrs = iface->Addrs;
  if (addrs.empty()) {
    log::Writef(lv.INFO, "iface %s has no addr", device);
  } else {
    log::Writef(lv.INFO, "iface %s has addr: %v", device, AddrTexts(addrs));
  }
  return addrs;
}

// One WARN for each specific endpoint whose address the device does not
// hold: it is still captured (traffic may be routed or mirrored through the
// host), but a typing error in the binding or the wrong capture-device
// would otherwise show only as a capture that never sees a query.
void WarnAddressesNotOnDevice(const std::vector<std::string>& binds, const std::vector<DevAddr>& parsed,
                              const std::string& device, const BindLevels& lv) {
  if (!log::Enabled(lv.WARN)) return;
  std::set<std::string> held;
  for (const DevAddr& d : parsed) held.insert(gofmt::IPString(d.ip.bytes));
  for (const std::string& ep : binds) {
    auto addr = ResolveTCPAddr(ep);
    if (!addr || netaddr::IsUnspecified(addr->IP)) continue;
    const std::string ip = gofmt::IPString(addr->IP.bytes);
    if (held.count(ip)) continue;
    if (device == "any") {
      log::Writef(lv.WARN, "binding %s: no interface of this host holds %s (capture device any)", ep, ip);
    } else {
      log::Writef(lv.WARN, "binding %s: capture device %s does not hold %s", ep, device, ip);
    }
  }
}

// The endpoints one binding stands for on a device with these addresses and
// families (appended to found, or to expanded for an unspecified address's);
// nothing when the device cannot serve it.
void ResolveBinding(const std::string& ep, const std::vector<DevAddr>& parsed, bool dev4, bool dev6, bool supportIPv6,
                    const BindLevels& lv, std::vector<TCPAddr>& found, std::vector<TCPAddr>& expanded) {
  auto addr = ResolveTCPAddr(ep);
  if (!addr) {
    log::Writef(lv.WARN, "Unable to resolve TCP address %s: %s", ep, addr.err());
    return;
  }
  const bool unspecified = netaddr::IsUnspecified(addr->IP);
  bool v4 = addr->IsIPv4();
  if (v4) {
    if (!dev4) {
      log::Writeln(lv.INFO, "ResolveTCPAddr", ep, "=>", *addr, "(IPv4) -- skipping (iface !IPv4)");
      return;
    }
    log::Writeln(lv.INFO, "ResolveTCPAddr", ep, "=>", *addr, "(IPv4)");
  } else if (supportIPv6 && dev6) {
    log::Writeln(lv.INFO, "ResolveTCPAddr", ep, "=>", *addr, "(IPv6)");
  } else if (unspecified) {
    const TCPAddr any4{netaddr::IP{{0, 0, 0, 0}}, addr->Port};
    log::Writeln(lv.INFO, "ResolveTCPAddr", ep, "=>", *addr, "(IPv6) =>", any4, "(IPv4)");
    addr = any4;
    v4 = true;
  } else {
    log::Writeln(lv.INFO, "ResolveTCPAddr", ep, "=>", *addr, "(IPv6) -- skipping (specific IPv6)");
    return;
  }

  if (unspecified) {
    log::Writef(lv.DEBUG, "tcpAddr IP IsUnspecified");
    for (const DevAddr& d : parsed) {
      if (netaddr::Is4(d.ip)) {
        log::Writeln(lv.DEBUG, "if", d.listed.String(), "ip", d.ip, "(IPv4)");
        expanded.push_back(TCPAddr{d.ip, addr->Port});
      } else if (v4) {
        log::Writeln(lv.DEBUG, "if", d.listed.String(), "ip", d.ip, "(IPv6) -- skipping (bind is IPv4)");
      } else {
        log::Writeln(lv.DEBUG, "if", d.listed.String(), "ip", d.ip, "(IPv6)");
        expanded.push_back(TCPAddr{d.ip, addr->Port});
      }
    }
    return;
  }
  log::Writef(lv.DEBUG, v4 ? "ip %s (IPv4)" : "ip %s (IPv6)", addr->IP);
  found.push_back(std::move(*addr));
}

}  // namespace

Netdevice DenormalizeBindings(const std::string& bindingscsv, bool supportIPv6, bool quiet, const std::string& device,
                              HostNetwork& net) {
  const BindLevels lv(quiet);
  Netdevice dev;
  dev.Name = device;
  log::Writef(lv.INFO, "bindingscsv %s iface %s", bindingscsv, device);
  const std::vector<std::string> binds = strs::SplitStrings(bindingscsv, ",");
  ps::NetNsRelease release = ps::SetDefaultNetNamespace();

  bool found = false;
  const std::vector<netaddr::IPNet> addrs = DeviceAddresses(device, net, lv, dev, &found);
  if (addrs.empty()) {
    if (found && !dev.Err) WarnAddressesNotOnDevice(binds, {}, device, lv);
    return dev;
  }

  // The device's families; the unspecified IPv6 address stands for both.
  std::vector<DevAddr> parsed;
  bool dev4 = false, dev6 = false;
  for (const netaddr::IPNet& a : addrs) {
    netaddr::IP ip = a.Addr();
    if (netaddr::Is4(ip)) {
      dev4 = true;
    } else {
      dev6 = true;
      if (netaddr::IsUnspecified(ip)) dev4 = true;
    }
    parsed.push_back({a, std::move(ip)});
  }

  if (found) WarnAddressesNotOnDevice(binds, parsed, device, lv);

  std::vector<TCPAddr> endpoints, expanded;
  for (const std::string& ep : binds) ResolveBinding(ep, parsed, dev4, dev6, supportIPv6, lv, endpoints, expanded);

  // Unique by text, sorted by text: the named endpoints, then as many of an
  // unspecified address's as the bound leaves room for, in the device's order.
  std::map<std::string, TCPAddr> byText;
  for (TCPAddr& a : endpoints) byText.emplace(a.String(), std::move(a));
  for (TCPAddr& a : expanded) {
    std::string text = a.String();
    if (byText.count(text)) continue;
    if (byText.size() >= kMaxDeviceEndpoints) {
      ++dev.DroppedEndpoints;
      continue;
    }
    byText.emplace(std::move(text), std::move(a));
  }
  if (dev.DroppedEndpoints > 0) {
    log::Writef(lv.WARN,
                "bindings %s on %s: the device's addresses make %d endpoints; the capture takes %d of them, %d are "
                "left out",
                bindingscsv, device, byText.size() + dev.DroppedEndpoints, byText.size(), dev.DroppedEndpoints);
  }
  for (auto& [text, a] : byText) {
    log::Writef(lv.INFO, a.IsIPv4() ? "Bind: %s (IPv4)" : "Bind: %s (IPv6)", text);
    dev.Binds.push_back(std::move(a));
  }
  return dev;
}

std::vector<Netdevice> GetCaptureDevices(const std::string& device, const std::string& bindingscsv, bool supportIPv6,
                                         bool quiet, HostNetwork& net) {
  LogInterfacesOnce(net);
  const std::vector<std::string> devices = device.empty() ? NetworkDevices() : std::vector<std::string>{device};
  std::vector<Netdevice> out;
  for (const std::string& d : devices) {
    Netdevice nd = DenormalizeBindings(bindingscsv, supportIPv6, quiet, d, net);
    if (!nd.Err) out.push_back(std::move(nd));
  }
  return out;
}

rt::Error CheckCaptureDevice(const std::string& device, HostNetwork& net) {
  if (device == "any") return {};
  ps::NetNsRelease release = ps::SetDefaultNetNamespace();
  std::vector<std::string> known = NetworkDevices();
  auto ifs = net.Interfaces();
  if (ifs) {
    for (const NetInterface& i : *ifs) {
      if (i.Name == device) return {};
      known.push_back(i.Name);
    }
  }
  // Devices that only the capture library knows (nflog, usbmon0, ...) count as well.
  auto [devs, devsErr] = net.CaptureDevices();
  for (const pcap::Interface& d : devs) {
    if (d.Name == device) return {};
  }
  // With neither listing there is nothing to go by: the capture will say.
  if (!ifs && devsErr) return {};
  std::string names;
  for (const std::string& n : known) names += (names.empty() ? "" : ", ") + n;
  return rt::Errorf("capture device %s does not exist (devices here: %s)", device, names);
}

std::vector<gofmt::IP> SniffableDeviceIPs(const std::string& pattern, bool supportIPv6, HostNetwork& net) {
  std::vector<gofmt::IP> out;
  auto ifs = net.Interfaces();
  if (!ifs) return out;
  RE2::Options opts;
  opts.set_log_errors(false);
  const RE2 re(pattern, opts);
  if (!re.ok()) return out;
  std::set<std::string> seen;
  for (const NetInterface& i : *ifs) {
    if (!RE2::PartialMatch(i.Name, re) || i.AddrsErr) continue;
    for (const netaddr::IPNet& a : i.Addrs) {
      netaddr::IP ip = a.Addr();
      if ((!netaddr::Is4(ip) && !supportIPv6) || !netaddr::IsGlobalUnicast(ip)) continue;
      if (!seen.insert(gofmt::IPString(ip.bytes)).second) continue;
      out.push_back(std::move(ip));
    }
  }
  return out;
}

}  // namespace qx::sniffer
