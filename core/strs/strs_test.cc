/*
 * Checks the strs helpers against tables of inputs. Split is compared both as copied strings and
 * as views, so the two forms must agree piece for piece.
 */
#include "core/strs/strs.h"

#include <gtest/gtest.h>

namespace qx::strs {
namespace {

TEST(Split, CutsLikeGo) {
  struct Case {
    std::string s, sep;
    std::vector<std::string> want;
  } cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"", ",", {""}},
      {",", ",", {"", ""}},
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"HN=abc@(1.2.3.4:9042)", "@(", {"HN=abc", "1.2.3.4:9042)"}},
      {"[::1]:9042", "]:", {"[::1", "9042"}},
      {"a@(b@(c", "@(", {"a", "b", "c"}},
      {"abc", "", {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitStrings(c.s, c.sep), c.want) << c.s << " by " << c.sep;
    auto views = Split(c.s, c.sep);
    ASSERT_EQ(views.size(), c.want.size());
    for (size_t i = 0; i < views.size(); ++i) EXPECT_EQ(views[i], c.want[i]);
  }
}

TEST(TrimSpaceAndToLower, AsciiOnly) {
  struct Case {
    std::string in, trimmed, lowered;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", " \t\n\v\f\r"},
      {"  Example.COM\t", "Example.COM", "  example.com\t"},
      {"a b", "a b", "a b"},
      {"\xc3\x89t\xc3\xa9 ", "\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9 "},  // bytes above ASCII untouched
      {std::string("\0x\0", 3), std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(ToLower(c.in), c.lowered) << c.in;
  }
}

}  // namespace
}  // namespace qx::strs
