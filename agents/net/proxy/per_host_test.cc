#include "agents/net/proxy/per_host.h"

#include <gtest/gtest.h>

#include "agents/net/proxy/testing/proxy_test_util.h"

namespace qx::proxy {
namespace {

using testutil::RecordingDialer;

// Which dialer a destination goes to: "proxy" (def), "direct" (bypass), or
// the error of an address that does not split.
std::string Route(PerHost& d, const std::string& address) {
  return d.Dial("tcp", address).err().String();
}

TEST(PerHost, NoProxyListRoutesByZoneHostIpAndNetwork) {
  auto proxy = std::make_shared<RecordingDialer>("proxy");
  auto direct = std::make_shared<RecordingDialer>("direct");
  PerHost d(proxy, direct);
  d.AddFromString("localhost, 10.0.0.0/8,*.corp, ::1");
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:443", "proxy"},      // not listed
      {"10.2.3.4:443", "direct"},      // in the network
      {"[::ffff:10.2.3.4]:443", "direct"},
      {"11.0.0.1:443", "proxy"},
      {"[::1]:443", "direct"},         // the address
      {"[::2]:443", "proxy"},
      {"db.corp:443", "direct"},       // in the zone
      {"a.b.corp:443", "direct"},
      {"corp:443", "direct"},          // the zone's own name
      {"badcorp:443", "proxy"},
      {"corp.example:443", "proxy"},
      {"localhost:443", "direct"},     // the host name
      {"LOCALHOST:443", "proxy"},      // byte for byte
      {"db.localhost:443", "proxy"},   // a host name is no zone
  };
  for (const auto& [address, want] : cases) {
    EXPECT_EQ(Route(d, address), std::string(want) + " " + address) << address;
  }
  // The chosen dialer gets the network and the whole address.
  d.Dial("tcp6", "db.corp:8443");
  EXPECT_EQ(direct->calls.back(), "tcp6 db.corp:8443");
}

TEST(PerHost, EntryForms) {
  auto proxy = std::make_shared<RecordingDialer>("proxy");
  auto direct = std::make_shared<RecordingDialer>("direct");
  PerHost d(proxy, direct);
  // Empty entries, a network that does not parse (skipped, not taken as a
  // host), trailing dots on zones and hosts, an IPv6 network.
  d.AddFromString(" ,, 192.168.0.0/33 , *.example.com., api.test., 2001:db8::/32,,");
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.0.1:1", "proxy"},
      {"192.168.0.0/33:1", "proxy"},
      {"www.example.com:1", "direct"},
      {"example.com:1", "direct"},
      {"api.test:1", "direct"},
      {"api.test.:1", "proxy"},
      {"[2001:db8:1::5]:1", "direct"},
      {"[2001:db9::5]:1", "proxy"},
      // An address literal is never matched against names, nor a name against networks.
      {"10.0.0.1:1", "proxy"},
  };
  for (const auto& [address, want] : cases) {
    EXPECT_EQ(Route(d, address), std::string(want) + " " + address) << address;
  }
}

TEST(PerHost, AddressWithoutPortFailsWithoutDialing) {
  auto proxy = std::make_shared<RecordingDialer>("proxy");
  auto direct = std::make_shared<RecordingDialer>("direct");
  PerHost d(proxy, direct);
  EXPECT_EQ(Route(d, "db.corp"), "address db.corp: missing port in address");
  EXPECT_EQ(Route(d, "[::1"), "address [::1: missing ']' in address");
  EXPECT_TRUE(proxy->calls.empty());
  EXPECT_TRUE(direct->calls.empty());
}

}  // namespace
}  // namespace qx::proxy
