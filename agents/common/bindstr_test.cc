/*
 * Tests the bind-string functions. GetBindStr's normal forms and refusals are checked on a table,
 * and GetIP and GetIPStr on the address length and text they give. GetOrResolveBindStr is run with
 * a stub resolver that serves a fixed host table and records every lookup, so the tests can show
 * that numeric or malformed endpoints never reach it. For the legacy numeric forms, the real
 * getaddrinfo is also asked, to show the other address each text would have become had it been
 * looked up.
 */
#include "agents/common/bindstr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <map>
#include <string>
#include <vector>

namespace qx::common {
namespace {

TEST(BindStrTest, NormalForms) {
  struct Case {
    std::string in, want;  // want empty: refused
  };
  // Some cases rest on the last ":" splitting off the port: "::1" gives host "::" and port 1;
  // "1:9042" fails because GetIP refuses a one-character host; "0:" is too short to be read at
  // all.
  const std::vector<Case> cases = {
      {"10.0.0.1:9042", "10.0.0.1:9042"},
      {"10.0.0.1:09042", "10.0.0.1:9042"},
      {"0.0.0.0:9042", "0.0.0.0:9042"},
      {"0:9042", "[::]:9042"},
      {"[::1]:9042", "[::1]:9042"},
      {"[::ffff:10.0.0.1]:9042", "10.0.0.1:9042"},
      {"::ffff:10.0.0.1:9042", "10.0.0.1:9042"},
      {"[10.0.0.1]:9042", "10.0.0.1:9042"},
      {"fe80::1:9042", "[fe80::1]:9042"},
      {"[FE80:0:0:0:0:0:0:1]:9042", "[fe80::1]:9042"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
      {"::1", "[::]:1"},
      {"1.2.3.4:0", "1.2.3.4:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      // Refused.
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4", ""},
      {"1.2.3.4:+1", ""},
      {"1.2.3.4:-1", ""},
      {"1.2.3.4: 1", ""},
      {" 1.2.3.4:1", ""},
      {"1.2.3:9042", ""},
      {"01.2.3.4:9042", ""},
      {"256.0.0.1:9042", ""},
      {"localhost:9042", ""},
      {"0:", ""},
      {"1:9042", ""},
      {"[::1]", ""},
      {"[::1]9042", ""},
      {"[:]:9042", ""},
      {"[::1]:", ""},
      {"[fe80::1%eth0]:9042", ""},
      {"fe80::1%eth0:9042", ""},
      {"[::1]:90:42", ""},
      {"[0]:9042", ""},
      {"fe80:::9042", ""},
      {":9", ""},
      {"", ""},
  };
  // The endpoint is printed with each failure, so a failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << "endpoint \"" << c.in << "\"";
}

TEST(BindStrTest, Addresses) {
  struct Case {
    std::string in, want;
    size_t len;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.1", 4},  {"[10.0.0.1]", "10.0.0.1", 4}, {"::ffff:1.2.3.4", "1.2.3.4", 4},
      {"::", "::", 16},             {"[::1]", "::1", 16},          {"::1.2.3.4", "::102:304", 16},
      {"1", "", 0},                 {"[::1", "", 0},               {"::1]", "", 0},
      {"1.2.3.4.5", "", 0},         {"[]", "", 0},                 {"fe80::1%1", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetIPStr(c.in), c.want) << c.in;
    auto ip = GetIP(c.in);
    EXPECT_EQ(ip ? ip->bytes.size() : 0u, c.len) << c.in;
  }
}

class ResolveTest : public testing::Test {
 protected:
  // GetOrResolveBindStr with the test's own host table, noting each lookup.
  std::optional<std::vector<std::string>> Resolve(std::string_view endpoint) {
    // The stub records every host it is asked for before looking it up in hosts_.
    return GetOrResolveBindStr(endpoint, [this](const std::string& host) -> std::optional<std::vector<std::string>> {
      lookups_.push_back(host);
      auto it = hosts_.find(host);
      if (it == hosts_.end()) return std::nullopt;
      return it->second;
    });
  }

  std::map<std::string, std::vector<std::string>> hosts_ = {
      {"db1", {"10.0.0.7", "fe80::7", "::ffff:10.0.0.8", "10.0.0.7", "not-an-ip"}},
      {"empty", {}},
  };
  std::vector<std::string> lookups_;
};

TEST_F(ResolveTest, HostNames) {
  // The port "09042" is normalized to 9042 for each address, and the duplicate address stays.
  EXPECT_EQ(Resolve("db1:09042"),
            (std::vector<std::string>{"10.0.0.7:9042", "[fe80::7]:9042", "10.0.0.8:9042", "10.0.0.7:9042"}));
  // A host that resolves to no address gives an empty list, not the missing value returned for an
  // unknown host.
  EXPECT_EQ(Resolve("empty:9042"), std::vector<std::string>{});
  EXPECT_EQ(Resolve("unknown:9042"), std::nullopt);
  // Numeric endpoints never reach the resolver.
  EXPECT_EQ(Resolve("10.0.0.1:9042"), std::vector<std::string>{"10.0.0.1:9042"});
  // Only the three host names were looked up; the numeric endpoint is absent.
  EXPECT_EQ(lookups_, (std::vector<std::string>{"db1", "empty", "unknown"}));
}

TEST_F(ResolveTest, MalformedHostEndpointsAreNotLookedUp) {
  // Each text is refused before the lookup: missing port or host, two colons, port out of range, a
  // blank, comma, "@", "!", brackets or a non-numeric port.
  for (const char* s : {"db1", "db1:", ":9042", "db1:9042:1", "db1:65536", "db 1:9042", "db1,x:9042", "db1@x:9042",
                        "db1!:9042", "[db1]:9042", "db1:x"}) {
    EXPECT_EQ(Resolve(s), std::nullopt) << s;
  }
  EXPECT_TRUE(lookups_.empty());
}

// Texts the C library's resolver reads as numbers in forms other than
// dotted decimal: they are invalid bindings, not other addresses.
TEST_F(ResolveTest, LegacyNumericFormsAreInvalid) {
  struct Case {
    const char* endpoint;
    const char* resolverWouldRead;  // what getaddrinfo makes of the host
  };
  const Case cases[] = {
      {"010.0.0.1:9042", "8.0.0.1"},
      {"1.2.3:9042", "1.2.0.3"},
      {"127.1:9042", "127.0.0.1"},
      {"0x7f.1:9042", "127.0.0.1"},
      {"0X7F000001:9042", "127.0.0.1"},
      {"2130706433:9042", "127.0.0.1"},
      {"017700000001:9042", "127.0.0.1"},
      {"0x7f.0.0.0x1:9042", "127.0.0.1"},
      {"1.2.3.4.5:9042", nullptr},
      {"08.0.0.1:9042", nullptr},
      {"0x:9042", nullptr},
      {"1..2:9042", nullptr},
      {".:9042", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(Resolve(c.endpoint), std::nullopt);
    EXPECT_EQ(GetBindStr(c.endpoint), "");
    if (c.resolverWouldRead == nullptr) continue;
    // The fault being guarded against: the platform resolver's reading.
    const std::string host(c.endpoint, std::string_view(c.endpoint).rfind(':'));
    addrinfo hints{};
    // AF_INET makes the result a sockaddr_in, which the cast below relies on.
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    ASSERT_EQ(getaddrinfo(host.c_str(), nullptr, &hints, &res), 0);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
    freeaddrinfo(res);
    EXPECT_STREQ(buf, c.resolverWouldRead);
  }
  EXPECT_TRUE(lookups_.empty());
  // Names that merely hold digits and hex letters are still names.
  hosts_["cafe"] = {"10.0.0.9"};
  // In "0x7f.example" the part "example" is neither decimal nor 0x-prefixed hex, so the whole host
  // is a name.
  hosts_["0x7f.example"] = {"10.0.0.10"};
  EXPECT_EQ(Resolve("db1:9042"),
            (std::vector<std::string>{"10.0.0.7:9042", "[fe80::7]:9042", "10.0.0.8:9042", "10.0.0.7:9042"}));
  EXPECT_EQ(Resolve("cafe:9042"), std::vector<std::string>{"10.0.0.9:9042"});
  EXPECT_EQ(Resolve("0x7f.example:9042"), std::vector<std::string>{"10.0.0.10:9042"});
  // Dotted decimal stays valid, read by the strict parser.
  EXPECT_EQ(Resolve("10.0.0.1:9042"), std::vector<std::string>{"10.0.0.1:9042"});
}

TEST(BindStrRealResolverTest, Localhost) {
  auto got = GetOrResolveBindStr("localhost:9042");
  // Skips rather than fails where the test host cannot resolve localhost.
  if (!got) GTEST_SKIP() << "localhost does not resolve on this host";
  ASSERT_FALSE(got->empty());
  // Only the loopback addresses in their normal form are accepted, one per resolved entry.
  for (const std::string& s : *got) EXPECT_TRUE(s == "127.0.0.1:9042" || s == "[::1]:9042") << s;
}

}  // namespace
}  // namespace qx::common
