/*
 * Checks both parsers against tables of accepted and refused texts, checks that a failed Set keeps
 * the old value, and checks that padding and comparison follow numeric order.
 */
#include "core/version/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::version {
namespace {

struct ParseCase {
  std::string in;
  std::string want;  // empty: refused
};

TEST(VersionTest, Strict) {
  const std::vector<ParseCase> cases = {
      {"1.2.3", "1.2.3"},   {"01.2.3", "1.2.3"},  {"0.0.0", "0.0.0"}, {"9999.9999.9999", "9999.9999.9999"},
      {"0004.04.4", "4.4.4"}, {"1.2", ""},        {"1.2.3.4", ""},    {"1..3", ""},
      {"1.2.x", ""},        {"10000.0.0", ""},    {"1.2.3-rc1", ""},  {"+1.2.3", ""},
      {"-1.2.3", ""},       {"", ""},             {" 1.2.3", ""},     {"99999999999999999999.1.1", ""},
  };
  for (const auto& c : cases) {
    auto [v, err] = New(c.in);
    const bool ok = !err;
    if (c.want.empty()) {
      EXPECT_FALSE(ok) << c.in;
      // A refusal always quotes the whole input, not just the part that failed.
      EXPECT_EQ(err.String(), "invalid version string '" + c.in + "'");
    } else {
      ASSERT_TRUE(ok) << c.in << ": " << err.String();
      EXPECT_EQ(v.String(), c.want);
    }
  }
}

TEST(VersionTest, SetKeepsOldValueOnError) {
  Version v;
  EXPECT_FALSE(v.Set("3.1.4"));
  // "3.1" has only two parts, so the strict parser refuses it and the Version keeps "3.1.4".
  EXPECT_EQ(v.Set("3.1").String(), "invalid version string '3.1'");
  EXPECT_EQ(v.String(), "3.1.4");
}

TEST(VersionTest, Generic) {
  const std::vector<ParseCase> cases = {
      {"4.4", "4.4.0"},
      {"4.4.0-21-generic", "4.4.0"},
      {"3.10.0-957.el7.x86_64", "3.10.0"},
      {"5.15.0.1.2", "5.15.0"},
      {"6.1.0-28-amd64", "6.1.0"},
      {"4.4-rc1", "4.4.0"},
      {"+4.4", "4.4.0"},
      {"-0.4.1", "0.4.1"},
      {"4", ""},
      {"4.x.0", ""},
      {"4.4.rc1", ""},
      {"4.-1.0", ""},
      {"10000.1", ""},
      {"", ""},
      {".", ""},
  };
  // These cases cover cutting the last part, dropping parts past the third, signs, and part
  // overflow.
  for (const auto& c : cases) {
    auto [v, err] = NewGeneric(c.in);
    const bool ok = !err;
    if (c.want.empty()) {
      EXPECT_FALSE(ok) << c.in;
      EXPECT_EQ(err.String(), "invalid version string '" + c.in + "'");
    } else {
      ASSERT_TRUE(ok) << c.in << ": " << err.String();
      EXPECT_EQ(v.String(), c.want) << c.in;
    }
  }
}

TEST(VersionTest, PaddedAndCompare) {
  auto v = New("4.4.0");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Padded(), "0004.0004.0000");
  EXPECT_EQ(v->Padded(0), "0004.0004.0000");
  EXPECT_EQ(v->Padded(-3), "0004.0004.0000");
  // A width of 1 adds no zeros and gives back the canonical text.
  EXPECT_EQ(v->Padded(1), "4.4.0");
  EXPECT_EQ(v->Padded(6), "000004.000004.000000");
  // Padding never shortens a part, so 1234 keeps all four digits at width 2.
  EXPECT_EQ(New("1234.5.67")->Padded(2), "1234.05.67");

  struct Cmp {
    std::string a, b;
    int want;
  };
  // "3.10.0" against "3.9.0" is the case where plain text order would give the wrong answer.
  for (const auto& c : std::vector<Cmp>{{"3.10.0", "3.9.0", 1},
                                        {"3.9.0", "3.10.0", -1},
                                        {"3.0.0", "3.0.0", 0},
                                        {"2.6.32", "3.0.0", -1},
                                        {"10.0.0", "9.9999.9999", 1},
                                        {"3.0.1", "3.0.0", 1}}) {
    // New's result is dereferenced directly because every text in this table is valid.
    EXPECT_EQ(Compare(*New(c.a), *New(c.b)), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace qx::version
