// Which capture devices to listen on and, per device, which concrete server
// endpoints (address and port) its traffic is filtered and classified by.
// The binding may hold unspecified addresses (0.0.0.0, ::), IPv6 endpoints
// on a host that does not capture IPv6, or endpoints of the wrong family for
// a device; resolution turns it into concrete endpoints per device.
//
// Device and address listings run inside the server's network namespace
// when one was joined (ps::SetDefaultNetNamespace), and only for their own
// duration.
#pragma once

#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/host_network.h"
#include "agents/proto/tcp/sniffer/netdevice.h"
#include "core/gofmt/gofmt.h"

namespace qx::sniffer {

// The device capture files are resolved against; its addresses are
// 127.0.0.1 and ::1.
inline constexpr const char* kOfflineTestDevice = "QXtestDEV";

// The devices to capture on, each with the binding resolved for it; devices
// whose Err is set are left out (devices without endpoints are kept). The
// host's interface listing is logged once per `net` (so once per process).
// An empty `device` means the default list (NetworkDevices).
std::vector<Netdevice> GetCaptureDevices(const std::string& device, const std::string& bindingscsv, bool supportIPv6,
                                         bool quiet, HostNetwork& net = SystemNetwork());

// None when a capture device of that name exists (in the joined namespace):
// "any", an interface of the platform's table or a device of the capture
// library's listing; also none when neither listing can be read. Otherwise
// "capture device <name> does not exist (devices here: any, eth0, lo)".
rt::Error CheckCaptureDevice(const std::string& device, HostNetwork& net = SystemNetwork());

// The default device list: "any", libpcap's device for all interfaces.
std::vector<std::string> NetworkDevices();

// Resolves a normal-form binding text ("0.0.0.0:9042,[::1]:9042") for one
// device. With quiet nothing is logged.
Netdevice DenormalizeBindings(const std::string& bindingscsv, bool supportIPv6, bool quiet, const std::string& device,
                              HostNetwork& net = SystemNetwork());

// The global unicast addresses of the interfaces whose names match the
// regular expression anywhere (IPv6 ones only with supportIPv6), without
// repeats, in the calling thread's namespace. A pattern that does not
// compile matches nothing.
std::vector<gofmt::IP> SniffableDeviceIPs(const std::string& pattern, bool supportIPv6,
                                          HostNetwork& net = SystemNetwork());

}  // namespace qx::sniffer
