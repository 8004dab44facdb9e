/*
 * Tests that New keeps only non-zero ids with true values, and that Check ORs IMPORTANT and SAMPLE
 * onto whatever result it receives for those ids.
 */
#include "agents/queryagent/filter/debug_queries/debug_queries.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/testing/test_event.h"

namespace qx::filter::debug_queries {
namespace {

using testutil::At;
using testutil::TestEvent;

TEST(DebugQueries, SamplesTheNamedFamilies) {
  auto f = New({{12, true}, {0, true}, {255, false}, {7, true}});
  // Ids 12 and 7 survive the reduction, so the real filter must come back, not the dummy.
  ASSERT_EQ(dynamic_cast<DummyFilter*>(f.get()), nullptr);
  struct Case {
    uint64_t id;
    Result in, want;
  };
  const Case cases[] = {
      {12, Result(), SAMPLE | IMPORTANT},
      {7, UNIMPORTANT, UNIMPORTANT | SAMPLE | IMPORTANT},
      {255, Result(), Result()},  // value false
      {0, Result(), Result()},    // id 0 is never taken
      {13, RATELIMITED, RATELIMITED},
  };
  for (const auto& c : cases) {
    TestEvent e;
    e.id = c.id;
    EXPECT_EQ(f->Check(At(1), e, c.in), c.want) << c.id;
  }
}

TEST(DebugQueries, NoUsableIdGivesTheDummy) {
  // An empty map, or one holding only id 0 and false entries, both collapse to the dummy.
  EXPECT_NE(dynamic_cast<DummyFilter*>(New({}).get()), nullptr);
  EXPECT_NE(dynamic_cast<DummyFilter*>(New({{0, true}, {5, false}}).get()), nullptr);
}

}  // namespace
}  // namespace qx::filter::debug_queries
