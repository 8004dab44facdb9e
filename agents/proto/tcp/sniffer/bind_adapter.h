// Stand-in for the capture-device types that the sniffer takes: one device
// with its resolved server endpoints, and the resolution of a binding text
// against the offline test device that capture files use.
//
// Only what the connection sniffer needs, kept in a namespace of its own so
// that it cannot collide with the full device resolution; once that is in the
// package the sniffer takes its device type instead and this file goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/gofmt/gofmt.h"

namespace qx::sniffer::bindadapter {

// The device that capture files are resolved against: its addresses are
// 127.0.0.1 and ::1.
inline constexpr const char* kTestDevice = "QXtestDEV";

// A TCP endpoint: 4 address bytes for IPv4 (also for an IPv4-mapped address),
// 16 for IPv6.
struct TCPAddr {
  std::vector<uint8_t> IP;
  int Port = 0;

  bool IsIPv4() const { return IP.size() == 4; }
  // "10.0.0.5:9042", "[fe80::1]:9042".
  std::string String() const;
};

// Parses "a.b.c.d:port" or "[v6]:port" (numeric addresses only).
std::optional<TCPAddr> ParseTCPAddr(const std::string& text);

struct Netdevice {
  std::string Name;
  std::vector<TCPAddr> Binds;     // sorted by their text
  bool IsLoopback = false;
  std::optional<std::string> Err; // the device cannot carry the binding

  // The port shared by all Binds; -1 when they differ or there is none.
  int Port() const;
  // "any(10.0.0.5:9042 | 127.0.0.1:9042)", with "Error " and "IsLoopback "
  // before the endpoints when they apply.
  std::string String() const;
};
inline gofmt::Arg ToArg(const Netdevice& d) { return gofmt::Arg::Stringer(d.String(), "sniffer.Netdevice"); }

// Resolves a comma-separated binding text in normal form against the test
// device: unspecified endpoints become 127.0.0.1 (and ::1 for an IPv6 one
// when supportIPv6 is on), a specific IPv6 endpoint is skipped without IPv6
// support, an unspecified one then stands for 0.0.0.0. Endpoints that do
// not parse are skipped. Duplicates are removed and the result is sorted by
// text. Nothing is logged.
Netdevice DenormalizeTestDeviceBindings(const std::string& bindingscsv, bool supportIPv6);

}  // namespace qx::sniffer::bindadapter
