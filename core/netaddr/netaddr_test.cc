#include "core/netaddr/netaddr.h"

#include <gtest/gtest.h>

namespace qx::netaddr {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  };
  const Case cases[] = {
      {"h:80", "h", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {":80", "", "80", ""},
      {"h:", "h", "", ""},
      {"h", "", "", "address h: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
      {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"h[:80", "", "", "address h[:80: unexpected '[' in address"},
      {"h]:80", "", "", "address h]:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.in);
    EXPECT_EQ(r.err().String(), c.err) << c.in;
    if (r.ok()) {
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

TEST(ParsePortNumber, ReadsAsAtoiDoes) {
  struct Case {
    const char* in;
    std::optional<long> want;
  } cases[] = {
      {"80", 80}, {"+80", 80}, {"-1", -1}, {"065535", 65535}, {"99999999999999", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"8 0", std::nullopt}, {"0x50", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePortNumber(c.in), c.want) << c.in;
}

// IPv4 forms come back in 4 bytes, others in 16; the two forms of one
// IPv4 address are the same address.
TEST(ParseIP, FormsAndEquality) {
  struct Case {
    const char* in;
    std::vector<uint8_t> want;
  } cases[] = {
      {"10.1.2.3", {10, 1, 2, 3}},
      {"::ffff:10.1.2.3", {10, 1, 2, 3}},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"2001:db8::1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::1.2.3.4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},  // IPv4-compatible, not mapped
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->bytes, c.want) << c.in;
  }
  for (const char* bad : {"", "1.2.3", "01.2.3.4", "1.2.3.256", "fe80::1%eth0", "[::1]", "host",
                          "1111:2222:3333:4444:5555:6666:7777:8888:9999"}) {
    EXPECT_FALSE(ParseIP(bad).has_value()) << bad;
  }
  const IP mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}};
  EXPECT_TRUE(Equal(*ParseIP("10.1.2.3"), mapped));
  EXPECT_TRUE(Is4(mapped));
  EXPECT_FALSE(Equal(*ParseIP("10.1.2.4"), mapped));
  EXPECT_FALSE(Equal(IP{}, IP{{0, 0, 0, 0}}));
  EXPECT_FALSE(Is4(*ParseIP("2001:db8::1")));
  EXPECT_TRUE(IsLoopback(*ParseIP("127.9.9.9")));
  EXPECT_TRUE(IsLoopback(*ParseIP("::1")));
  EXPECT_FALSE(IsLoopback(*ParseIP("::2")));
  EXPECT_FALSE(IsLoopback(IP{}));
}

TEST(ParseCIDR, ContainsAndRefuses) {
  struct Case {
    const char* cidr;
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},   {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},     {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false}, {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "2001:db8::1", false},  {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false}, {"10.0.0.0/8", "::ffff:10.0.0.1", true},
  };
  for (const Case& c : cases) {
    auto net = ParseCIDR(c.cidr);
    ASSERT_TRUE(net.has_value()) << c.cidr;
    EXPECT_EQ(net->Contains(*ParseIP(c.ip)), c.in) << c.cidr << " " << c.ip;
  }
  EXPECT_FALSE(ParseCIDR("0.0.0.0/0")->Contains(IP{})) << "no address is in no network";
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "::/129", "x/8", "10.0.0.0/-1"}) {
    EXPECT_FALSE(ParseCIDR(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qx::netaddr
