/*
 * Table-driven tests pin down the address helpers: splitting and joining host and port, bracket
 * handling, port parsing, IP parsing and classification, endpoint printing, reading socket
 * addresses, and CIDR containment. Each test walks an array of cases and streams the input (or
 * uses SCOPED_TRACE), so a failing row names itself. IPv4 addresses show up both in 4 bytes and in
 * the IPv4-mapped 16-byte form built by Mapped, and several tests require the two forms to be
 * treated as one address.
 */
#include "core/netaddr/netaddr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace qx::netaddr {
namespace {

// An empty err means success. The error text is compared on every row, so a successful split must
// report an empty error string, and host and port are checked only when r.ok().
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
      {"[::ffff:127.0.0.1]:80", "::ffff:127.0.0.1", "80", ""},
      {"[10.0.0.1]:80", "10.0.0.1", "80", ""},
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
    // The error text repeats the whole input, "address <in>: <reason>", so a logged failure shows
    // what was given.
    EXPECT_EQ(r.err().String(), c.err) << c.in;
    if (r.ok()) {
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
    }
  }
  // An IPv6 host comes back in brackets so that its colons stay apart from the port; a plain name
  // is joined as it is.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
}

// The last ":" splits, whatever the first part holds.
TEST(CutPort, SplitsAtTheLastColon) {
  // Unlike SplitHostPort, brackets mean nothing here: "eth[0-9]:9042" gives "eth[0-9]" and "9042".
  // An input with no colon gives nullopt, and a trailing colon gives an empty port.
  struct Case {
    const char* in;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"eth[0-9]:9042", std::pair<std::string, std::string>{"eth[0-9]", "9042"}},
      {"fe80::1:9042", std::pair<std::string, std::string>{"fe80::1", "9042"}},
      {"a:b:", std::pair<std::string, std::string>{"a:b", ""}},
      {":1", std::pair<std::string, std::string>{"", "1"}},
      {"eth0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = CutPort(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (!got) continue;
    EXPECT_EQ(got->host, c.want->first) << c.in;
    EXPECT_EQ(got->port, c.want->second) << c.in;
  }
}

// Hosts out of URL hosts and out of the endpoints the capture writes.
TEST(Brackets, HostsAndEndpoints) {
  struct Case {
    const char* in;
    const char* inside;        // InBrackets; null: nothing
    const char* unbracketed;   // Unbracket
    const char* endpointHost;  // EndpointHost
  } cases[] = {
      {"[fe80::1]", "fe80::1", "fe80::1", "fe80::1"},
      {"[]", "", "", ""},
      {"[[::1]]", "[::1]", "[::1]", "[::1"},
      {"host", nullptr, "host", "host"},
      {"", nullptr, "", ""},
      {"[", nullptr, "[", "["},
      {"]", nullptr, "]", "]"},
      {"[fe80::1", nullptr, "[fe80::1", "[fe80::1"},
      {"fe80::1]", nullptr, "fe80::1]", "fe80"},
      {"10.0.0.5:40000", nullptr, "10.0.0.5:40000", "10.0.0.5"},
      {"[fe80::1]:9042", nullptr, "[fe80::1]:9042", "fe80::1"},
      {"[]:1", nullptr, "[]:1", ""},
      {":9042", nullptr, ":9042", ""},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> inside = InBrackets(c.in);
    // ASSERT stops the test on a mismatch here, so *inside is never read for a row that expected
    // nothing.
    ASSERT_EQ(inside.has_value(), c.inside != nullptr) << c.in;
    if (inside) {
      EXPECT_EQ(*inside, c.inside) << c.in;
    }
    EXPECT_EQ(Unbracket(c.in), c.unbracketed) << c.in;
    EXPECT_EQ(EndpointHost(c.in), c.endpointHost) << c.in;
  }
}

// Follows atoi: a leading sign is taken and a negative value is kept ("-1" gives -1), and leading
// zeros are fine ("065535" gives 65535). An empty string, a lone sign, inner spaces, hex and an
// over-long value give nullopt.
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

// Stricter than ParsePortNumber: only decimal digits, no sign and no spaces, with a range of 0 to
// 65535. Leading zeros are allowed ("0000065535" gives 65535), but "65536" and the 20-digit value
// are refused.
TEST(ParsePort, UnsignedDecimalOfSixteenBits) {
  struct Case {
    const char* in;
    std::optional<uint16_t> want;
  } cases[] = {
      {"9042", 9042}, {"09042", 9042}, {"0", 0}, {"65535", 65535}, {"0000065535", 65535},
      {"65536", std::nullopt}, {"99999999999999999999", std::nullopt}, {"", std::nullopt}, {"+1", std::nullopt},
      {"-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x50", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.in), c.want) << c.in;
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
    // In brackets, as beside a port, the same address.
    auto bracketed = ParseBracketedIP("[" + std::string(c.in) + "]");
    ASSERT_TRUE(bracketed.has_value()) << c.in;
    EXPECT_EQ(bracketed->bytes, c.want) << c.in;
    EXPECT_EQ(ParseBracketedIP(c.in)->bytes, c.want) << c.in;
  }
  for (const char* bad : {"", "1.2.3", "01.2.3.4", "1.2.3.256", "fe80::1%eth0", "[::1]", "host",
                          "1111:2222:3333:4444:5555:6666:7777:8888:9999"}) {
    EXPECT_FALSE(ParseIP(bad).has_value()) << bad;
  }
  // Refused with brackets: unbalanced or doubled brackets, a name inside them, and a zone inside
  // them.
  for (const char* bad : {"[", "[]", "[::1", "::1]", "[[::1]]", "[host]", "[fe80::1%eth0]"}) {
    EXPECT_FALSE(ParseBracketedIP(bad).has_value()) << bad;
  }
  // The hand-built mapped form equals the 4-byte parse of the same address, and Is4 holds for it
  // even at 16 bytes.
  const IP mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}};
  EXPECT_TRUE(Equal(*ParseIP("10.1.2.3"), mapped));
  EXPECT_TRUE(Is4(mapped));
  EXPECT_FALSE(Equal(*ParseIP("10.1.2.4"), mapped));
  // An empty IP equals nothing, not even 0.0.0.0.
  EXPECT_FALSE(Equal(IP{}, IP{{0, 0, 0, 0}}));
  EXPECT_FALSE(Is4(*ParseIP("2001:db8::1")));
}

// Builds the 16-byte IPv4-mapped form of a.b.c.d: ten zero bytes, then 0xff 0xff, then the four
// octets.
IP Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return IP{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}};
}

// One judgement per address, whichever form it comes in: an IPv4 address in
// 4 bytes and the same address IPv4-mapped in 16 bytes are judged alike.
TEST(Classify, BothFormsOfAnIPv4AddressAreJudgedAlike) {
  struct Case {
    const char* in;
    bool unspecified, loopback, global;
  } cases[] = {
      {"0.0.0.0", true, false, false},        {"::", true, false, false},
      {"127.0.0.1", false, true, false},      {"127.9.9.9", false, true, false},
      {"::1", false, true, false},            {"::2", false, false, true},
      {"10.0.0.5", false, false, true},       {"192.168.1.2", false, false, true},
      {"169.254.3.4", false, false, false},   {"224.0.0.251", false, false, false},
      {"255.255.255.255", false, false, false}, {"fe80::1", false, false, false},
      {"febf::1", false, false, false},       {"fec0::1", false, false, true},
      {"ff02::1", false, false, false},       {"2001:db8::5", false, false, true},
      {"::1.2.3.4", false, false, true},
  };
  for (const auto& c : cases) {
    const IP ip = *ParseIP(c.in);
    std::vector<IP> forms = {ip};
    // Only a 4-byte result gains a mapped twin, so each IPv4 row is checked twice and each IPv6
    // row once.
    if (ip.bytes.size() == 4) forms.push_back(Mapped(ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]));
    for (const IP& f : forms) {
      // The trace names the form's size, so a failure shows whether the 4-byte or the 16-byte form
      // was misjudged.
      SCOPED_TRACE(std::string(c.in) + " in " + std::to_string(f.bytes.size()) + " bytes");
      EXPECT_EQ(IsUnspecified(f), c.unspecified);
      EXPECT_EQ(IsLoopback(f), c.loopback);
      EXPECT_EQ(IsGlobalUnicast(f), c.global);
    }
  }
  // An empty IP and a 3-byte IP are neither unspecified, loopback nor global.
  for (const IP& none : {IP{}, IP{{127, 0, 0}}}) {
    EXPECT_FALSE(IsUnspecified(none));
    EXPECT_FALSE(IsLoopback(none));
    EXPECT_FALSE(IsGlobalUnicast(none));
  }
}

// Whether a URL's host or a proxy rule's host is this host: names and
// addresses in every form the API client and the proxy rules may meet.
TEST(IsLoopbackHost, NamesAndEveryFormOfTheAddresses) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"localhost", true},         {"LocalHost", true},        {"127.0.0.1", true},
      {"127.1.2.3", true},         {"::1", true},              {"[::1]", true},
      {"::ffff:127.0.0.1", true},  {"[::ffff:127.0.0.1]", true}, {"::ffff:7f00:1", true},
      {"0:0:0:0:0:ffff:7f00:1", true},
      {"localhost.example", false}, {"localhost.", false},     {"mylocalhost", false},
      {"10.0.0.1", false},         {"::ffff:10.0.0.1", false}, {"::2", false},
      {"::127.0.0.1", false},      {"127.1", false},           {"2130706433", false},
      {"", false},                 {"[::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.want) << c.host;
}

// A mapped address prints as a dotted quad, an IPv6 address is bracketed ("[::]:0"), and an empty
// IP prints only ":port".
TEST(EndpointString, AsGoPrintsATCPAddress) {
  struct Case {
    IP ip;
    int port;
    const char* want;
  } cases[] = {
      {IP{{10, 0, 0, 5}}, 9042, "10.0.0.5:9042"},
      {Mapped(127, 0, 0, 1), 9042, "127.0.0.1:9042"},
      {*ParseIP("fe80::1"), 9042, "[fe80::1]:9042"},
      {*ParseIP("::"), 0, "[::]:0"},
      {IP{}, 9042, ":9042"},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointString(c.ip, c.port), c.want) << c.want;
}

// AF_INET gives 4 bytes and AF_INET6 gives 16. A mapped IPv6 address is kept at 16 bytes, unlike
// ParseIP, which shrinks it. AF_UNIX and null give nullopt.
TEST(FromSockaddr, TakesTheAddressOfEitherFamily) {
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  const uint8_t v4[4] = {10, 1, 2, 3};
  std::memcpy(&in4.sin_addr, v4, 4);
  // The octets are copied byte for byte into sin_addr, so they sit in network order as the kernel
  // would store them.
  EXPECT_EQ(FromSockaddr(reinterpret_cast<const sockaddr*>(&in4))->bytes, (std::vector<uint8_t>{10, 1, 2, 3}));
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  const IP mapped = Mapped(10, 1, 2, 3);
  std::memcpy(&in6.sin6_addr, mapped.bytes.data(), 16);
  EXPECT_EQ(FromSockaddr(reinterpret_cast<const sockaddr*>(&in6))->bytes, mapped.bytes) << "kept as given";
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(FromSockaddr(reinterpret_cast<const sockaddr*>(&un)).has_value());
  EXPECT_FALSE(FromSockaddr(nullptr).has_value());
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
  // An interface address keeps its host bits and prints in its own family.
  EXPECT_EQ((IPNet{To16(IP{{10, 0, 0, 5}}), 96 + 24}.String()), "10.0.0.5/24");
  EXPECT_EQ((IPNet{To16(*ParseIP("fe80::1")), 64}.String()), "fe80::1/64");
  EXPECT_EQ(ParseCIDR("::ffff:10.0.0.0/104")->String(), "10.0.0.0/8");
  EXPECT_EQ(ParseCIDR("2001:db8::/32")->String(), "2001:db8::/32");
  // Refused: no prefix, a prefix above 32 for IPv4 or above 128 for IPv6, an empty or zero-padded
  // prefix, a negative prefix, and a non-address.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "::/129", "x/8", "10.0.0.0/-1"}) {
    EXPECT_FALSE(ParseCIDR(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qx::netaddr
