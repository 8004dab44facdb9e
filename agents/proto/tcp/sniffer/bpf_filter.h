// The BPF filter texts of a connection sniffer: the TCP traffic to and from
// the server endpoints of one capture device, optionally subsampled by the
// client port, optionally also inside VLAN tags.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/netdevice.h"
#include "core/runtime/error.h"

namespace qx::sniffer {

// Subsampling above this many client-port bits behaves as this many.
inline constexpr uint8_t kMaxCaptureSubsampling = 8;

// The filter for the endpoints: their ports and their hosts, each tested
// once per direction, so that it grows with the number of endpoints and
// not with their product. Where the endpoints are not every pairing of
// those hosts and ports (10.0.0.5:9042 and 10.0.0.6:9142) it also passes
// the other pairings, which the sniffer drops (its binding check). With
// subsampling n (at most 8), IPv4 endpoints keep only client ports whose n
// low bits are zero; IPv6 endpoints are never subsampled and then form a
// set of their own.
std::string PlainFilter(const std::vector<TCPAddr>& binds, uint8_t captureSubsampling);

// The filter wrapped so that it also matches inside up to vlanLevel VLAN
// tags (the first one only with vlanId when that is not 0). Only for
// Ethernet; the caller keeps the plain filter for other link types.
std::string VlanFilter(const std::string& filter, int64_t vlanLevel, int64_t vlanId);

// What the kernel filter tests of the endpoints. The sniffer tests the
// rest: it drops every segment that is neither to nor from an endpoint.
enum class FilterScope : uint8_t {
  kHostsAndPorts,  // each host and each port (PlainFilter)
  kPorts,          // each port, any host
  kPortRange,      // the ports from the lowest to the highest, any host
};

// "hosts and ports", "ports", "port range".
const char* ScopeName(FilterScope scope);

// Most host and port tests, counted once per direction-free item and once
// more at every VLAN level, that a filter may hold. libpcap's optimiser
// takes time and memory that grow faster than the filter, and the kernel
// takes at most 4,096 instructions: up to this many tests, every layout of
// endpoints compiles in a fraction of a second to well under that limit
// (the tests measure the largest).
inline constexpr size_t kMaxFilterTests = 384;

struct CaptureFilter {
  std::string text;
  FilterScope scope = FilterScope::kHostsAndPorts;
  size_t tests = 0;  // its host and port tests, each VLAN level counted
};

// The filter of a capture: the narrowest scope whose tests stay within
// kMaxFilterTests, with the endpoints' hosts while there are few enough of
// them (0.0.0.0 on a host of many addresses has many), else their ports,
// else their port range; wrapped for vlanLevel VLAN tags (0 for a link type
// other than Ethernet). Subsampling applies in every scope.
// `widest` is the widest scope to consider.
CaptureFilter ChooseFilter(const std::vector<TCPAddr>& binds, uint8_t captureSubsampling, int64_t vlanLevel,
                           int64_t vlanId, FilterScope widest = FilterScope::kHostsAndPorts);

// The filter installed on a capture handle.
struct InstalledFilter {
  CaptureFilter filter;
  uint32_t instructions = 0;
  FilterScope sizedOut = FilterScope::kHostsAndPorts;  // widest scope whose program was too long, if narrowed by it
  bool narrowedBySize = false;
  rt::Error err;  // installing failed (not for a program too long to install)
};

// Installs ChooseFilter's filter through `install` (the handle's Setfilter
// with pcap::kMaxKernelInstructions); while its program is too long for the
// kernel (a live handle's tests of VLAN tags make it several times longer
// than a capture file's), the next narrower scope instead. The port range
// is short at every accepted setting.
InstalledFilter InstallFilter(const std::vector<TCPAddr>& binds, uint8_t captureSubsampling, int64_t vlanLevel,
                              int64_t vlanId, const std::function<rt::Result<uint32_t>(const std::string&)>& install);

}  // namespace qx::sniffer
