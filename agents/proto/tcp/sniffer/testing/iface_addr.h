// Interface addresses of injected host tables, written as the platform
// lists them: "10.0.0.5/24", "fe80::1/64" (the address itself, host bits
// kept). Test-only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/netaddr/netaddr.h"

namespace qx::sniffer::testutil {

inline netaddr::IPNet IfaceAddr(std::string_view text) {
  const size_t slash = text.find('/');
  const std::optional<netaddr::IP> ip = netaddr::ParseIP(text.substr(0, slash));
  EXPECT_TRUE(ip.has_value() && slash != std::string_view::npos) << text;
  if (!ip || slash == std::string_view::npos) return {};
  const int bits = std::stoi(std::string(text.substr(slash + 1)));
  return netaddr::IPNet{netaddr::To16(*ip), ip->bytes.size() == 4 ? bits + 96 : bits};
}

inline std::vector<netaddr::IPNet> IfaceAddrs(const std::vector<std::string>& texts) {
  std::vector<netaddr::IPNet> out;
  for (const std::string& t : texts) out.push_back(IfaceAddr(t));
  return out;
}

}  // namespace qx::sniffer::testutil
