/*
 * Table tests for binding parsing, normal forms and comparison. FakeResolve replaces the platform
 * resolver so that host-name cases give fixed addresses. The Parse table runs with resolution on,
 * so its endpoints come back sorted. The other tests parse without resolution, which keeps the
 * order and refuses names.
 */
#include "agents/sys/ps/bindings.h"

#include <gtest/gtest.h>

#include <map>

#include "agents/common/bindstr.h"

namespace qx::ps {
namespace {

// The names the bindings of these tests may hold.
std::optional<std::vector<std::string>> FakeResolve(const std::string& host) {
  // "db" gives two addresses, one of them IPv6, so "db:9042" expands to two endpoints and needs
  // IPv6. "nothing" resolves to an empty list, which sanitizedBinds refuses just like an unknown
  // name.
  static const std::map<std::string, std::vector<std::string>> hosts = {{"db", {"10.0.0.9", "::1"}}, {"nothing", {}}};
  auto it = hosts.find(host);
  if (it == hosts.end()) return std::nullopt;
  return it->second;
}

class BindingsTest : public testing::Test {};

TEST_F(BindingsTest, Parse) {
  struct Case {
    std::string in;
    bool valid;
    std::string binds, container, string;
    bool ipv6;
  };
  // Each row gives the input, whether it parses, the joined endpoints, the container name, the
  // full text and RequiresIPv6. The rows show normalisation: a mapped IPv4 address becomes plain
  // IPv4, "0" becomes "[::]" and a leading zero in the port is dropped. A space after a comma, an
  // empty element or port 65536 fails.
  const std::vector<Case> cases = {
      {"10.0.0.1:9042,10.0.0.2:9042", true, "10.0.0.1:9042,10.0.0.2:9042", "", "10.0.0.1:9042,10.0.0.2:9042", false},
      {"10.0.0.2:9042,10.0.0.1:9042", true, "10.0.0.1:9042,10.0.0.2:9042", "", "10.0.0.1:9042,10.0.0.2:9042", false},
      {"10.0.0.9:9042,10.0.0.10:9042", true, "10.0.0.10:9042,10.0.0.9:9042", "", "10.0.0.10:9042,10.0.0.9:9042", false},
      {"10.0.0.1:9042,10.0.0.1:9042", true, "10.0.0.1:9042,10.0.0.1:9042", "", "10.0.0.1:9042,10.0.0.1:9042", false},
      {"[::1]:9042", true, "[::1]:9042", "", "[::1]:9042", true},
      {"[::ffff:10.0.0.1]:9042", true, "10.0.0.1:9042", "", "10.0.0.1:9042", false},
      {"0:9042", true, "[::]:9042", "", "[::]:9042", true},
      {"0.0.0.0:9042", true, "0.0.0.0:9042", "", "0.0.0.0:9042", false},
      {"fe80::1:9042", true, "[fe80::1]:9042", "", "[fe80::1]:9042", true},
      {"10.0.0.1:09042", true, "10.0.0.1:9042", "", "10.0.0.1:9042", false},
      {"db:9042", true, "10.0.0.9:9042,[::1]:9042", "", "10.0.0.9:9042,[::1]:9042", true},
      {"HN=0123456789ab@(0.0.0.0:9042)", true, "0.0.0.0:9042", "HN=0123456789ab", "HN=0123456789ab@(0.0.0.0:9042)",
       false},
      {"HN=x@(10.0.0.2:9042,10.0.0.1:9042)", true, "10.0.0.1:9042,10.0.0.2:9042", "HN=x",
       "HN=x@(10.0.0.1:9042,10.0.0.2:9042)", false},
      {"weird name@(1.2.3.4:1)", true, "1.2.3.4:1", "weird name", "weird name@(1.2.3.4:1)", false},
      // Invalid.
      {"10.0.0.1:9042, 10.0.0.2:9042", false, "", "", "", false},
      {"10.0.0.1:9042,,10.0.0.2:9042", false, "", "", "", false},
      {",10.0.0.1:9042", false, "", "", "", false},
      {"10.0.0.1:9042,", false, "", "", "", false},
      {"", false, "", "", "", false},
      {"10.0.0.1:65536", false, "", "", "", false},
      {"10.0.0.1:", false, "", "", "", false},
      {"unknown:9042", false, "", "", "", false},
      {"nothing:9042", false, "", "", "", false},
      {"10.0.0.1:9042,unknown:9042", false, "", "", "", false},
      {"@(1.2.3.4:1)", false, "", "", "", false},
      {"HN=x@1.2.3.4:1", false, "", "", "", false},
      {"HN=x@(1.2.3.4:1", false, "", "", "", false},
      {"HN=x@(1.2.3.4:1)@(1.2.3.4:2)", false, "", "", "", false},
      {"HN=x@()", false, "", "", "", false},
      {"HN=x@(", false, "", "", "", false},
      {"1.2.3.4:1@x", false, "", "", "", false},
  };
  for (const auto& c : cases) {
    // Absent results go through the optional forms of GetBinds and String, which give empty text;
    // this matches the empty expected fields of the invalid rows.
    auto b = ParseBindings(c.in, true, FakeResolve);
    ASSERT_EQ(b.has_value(), c.valid) << c.in;
    EXPECT_EQ(GetBinds(b), c.binds) << c.in;
    EXPECT_EQ(String(b), c.string) << c.in;
    if (!b) continue;
    EXPECT_EQ(b->Namespace(), c.container) << c.in;
    EXPECT_EQ(b->RequiresIPv6(), c.ipv6) << c.in;
  }
}

TEST_F(BindingsTest, WithoutResolutionOrderIsKeptAndNamesAreRefused) {
  auto b = ParseBindings("10.0.0.2:9042,10.0.0.1:9042", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetBinds(), "10.0.0.2:9042,10.0.0.1:9042");
  // Even with a resolver passed, resolve=false accepts only numeric endpoints.
  EXPECT_FALSE(ParseBindings("db:9042", false, FakeResolve));

  auto n = NewBindings({"0.0.0.0:9042", "[::]:09042"}, "HN=0123456789ab");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->String(), "HN=0123456789ab@(0.0.0.0:9042,[::]:9042)");
  // An empty list fails, and one bad endpoint fails the whole list.
  EXPECT_FALSE(NewBindings({}, "HN=0123456789ab"));
  EXPECT_FALSE(NewBindings({"0.0.0.0:9042", "bad"}, ""));
}

TEST_F(BindingsTest, ContainsAndEqual) {
  auto P = [](const char* s) { return ParseBindings(s, false); };
  const auto x12 = P("HN=x@(1.2.3.4:1,1.2.3.4:2)");
  struct Case {
    std::optional<Bindings> a, b;
    bool contains, equal;
  };
  // A different or missing container name fails containment, and a larger b never fits in a. With
  // equal counts, containment comes down to Equal. Two absent values contain and equal each other;
  // a single absent value does neither.
  const std::vector<Case> cases = {
      {x12, P("HN=x@(1.2.3.4:2)"), true, false},
      {x12, P("1.2.3.4:2"), false, false},
      {x12, P("HN=x@(1.2.3.4:3)"), false, false},
      {x12, P("HN=y@(1.2.3.4:2)"), false, false},
      {x12, P("HN=x@(1.2.3.4:1,1.2.3.4:2)"), true, true},
      {x12, P("HN=x@(1.2.3.4:1,1.2.3.4:2,1.2.3.4:3)"), false, false},
      {P("HN=x@(1.2.3.4:2)"), x12, false, false},
      {std::nullopt, std::nullopt, true, true},
      {x12, std::nullopt, false, false},
      {std::nullopt, x12, false, false},
      {P("1.2.3.4:1"), P("1.2.3.4:1"), true, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(Contains(c.a, c.b), c.contains) << "case " << i << ": " << String(c.a) << " / " << String(c.b);
    EXPECT_EQ(Equal(c.a, c.b), c.equal) << "case " << i;
  }
}

}  // namespace
}  // namespace qx::ps
