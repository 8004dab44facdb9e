/*
 * Tests compile errors, the dummy for two empty patterns, and a table of match outcomes where the
 * input SAMPLE is kept, showing the filter only adds DROP.
 */
#include "agents/queryagent/filter/pattern/pattern.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/testing/test_event.h"

namespace qx::filter::pattern {
namespace {

using testutil::At;
using testutil::TestEvent;

TEST(PatternFilter, Errors) {
  // Both patterns are invalid, yet the whitelist error is reported, because it compiles first and
  // returns early.
  auto w = New("(", "[");
  ASSERT_FALSE(w.ok());
  // rfind with position 0 equals 0 only when the message starts with the prefix.
  EXPECT_EQ(w.err().String().rfind("Invalid whitelist pattern: ", 0), 0u) << w.err().String();
  auto b = New("ok", "[");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.err().String().rfind("Invalid blacklist pattern: ", 0), 0u) << b.err().String();
}

TEST(PatternFilter, NoPatternsGiveTheDummy) {
  auto f = New("", "");
  ASSERT_TRUE(f.ok());
  EXPECT_NE(dynamic_cast<DummyFilter*>(f->get()), nullptr);
}

TEST(PatternFilter, Table) {
  struct Case {
    const char* white;
    const char* black;
    const char* text;
    Result want;
  };
  // PartialMatch matches anywhere, so "users" hits inside the query text; the anchored cases show
  // matching is case-sensitive unless (?i) is given.
  const Case cases[] = {
      {"users", "", "SELECT * FROM users", SAMPLE},
      {"users", "", "SELECT * FROM orders", SAMPLE | DROP},
      {"", "system\\.", "SELECT * FROM system.peers", SAMPLE | DROP},
      {"", "system\\.", "SELECT * FROM ks.t", SAMPLE},
      {"SELECT", "peers", "SELECT * FROM system.peers", SAMPLE | DROP},  // the blacklist wins
      {"^select", "", "SELECT 1", SAMPLE | DROP},                        // case counts
      {"(?i)^select", "", "SELECT 1", SAMPLE},
      {"x", "", "", SAMPLE | DROP},  // an empty text does not match
  };
  for (const auto& c : cases) {
    auto f = New(c.white, c.black).value();
    TestEvent e;
    e.text = c.text;
    EXPECT_EQ(f->Check(At(1), e, SAMPLE), c.want) << c.white << " / " << c.black << " / " << c.text;
  }
}

}  // namespace
}  // namespace qx::filter::pattern
