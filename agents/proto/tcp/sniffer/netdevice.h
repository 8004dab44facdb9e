// A capture device with the concrete server endpoints its traffic is
// filtered and classified by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/netaddr/ip.h"
#include "core/runtime/error.h"

namespace qx::sniffer {

// A TCP endpoint: 4 address bytes for IPv4 (IPv4-mapped addresses included),
// 16 for IPv6.
struct TCPAddr {
  netaddr::IP IP;
  int Port = 0;

  bool IsIPv4() const;
  // "10.0.0.5:9042", "[fe80::1]:9042".
  std::string String() const;
};

// Numeric "a.b.c.d:port" or "[v6]:port" (the normal form of a binding).
// An error naming the address for anything else.
rt::Result<TCPAddr> ResolveTCPAddr(const std::string& text);

// Most endpoints a device is captured for. The bindings name at most 64;
// an unspecified address stands for every address of the device, and a
// host may hold thousands: past this many, the rest of them are left out
// (counted in DroppedEndpoints, and logged).
inline constexpr size_t kMaxDeviceEndpoints = 1024;

struct Netdevice {
  // "any", an interface name, or the capture-file device "QXtestDEV".
  std::string Name;
  // Sorted by their text.
  std::vector<TCPAddr> Binds;
  // A loopback interface (named devices only).
  bool IsLoopback = false;
  // Set when the device cannot carry the binding at all.
  rt::Error Err;
  // Endpoints of unspecified addresses (0.0.0.0:9042 on a host of many
  // addresses) left out beyond kMaxDeviceEndpoints.
  size_t DroppedEndpoints = 0;

  // The port shared by all Binds; -1 when they differ or there is none.
  int Port() const;
  // "any(10.0.0.5:9042 | 127.0.0.1:9042)", with "Error " and "IsLoopback "
  // before the endpoints when they apply.
  std::string String() const;
};

}  // namespace qx::sniffer
