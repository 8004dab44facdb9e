/*
 * Table test of ErrorFilter. Each case puts an error string and a warning count on a test event,
 * passes in a starting result, and expects SAMPLE|IMPORTANT to be added only when either is
 * present. Any flags passed in must come out unchanged.
 */
#include "agents/queryagent/filter/query_error/query_error.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/testing/test_event.h"

namespace qx::filter::query_error {
namespace {

using testutil::At;
using testutil::TestEvent;

TEST(ErrorFilter, Table) {
  struct Case {
    std::string error;
    uint32_t warnings;
    Result in, want;
  };
  // The filter tests only whether the error text is empty, never its content. So "0" with one
  // warning still counts, and the RATELIMITED case shows incoming flags are kept.
  const Case cases[] = {
      {"", 0, Result(), Result()},
      {"", 0, UNIMPORTANT, UNIMPORTANT},
      {"8704", 0, Result(), SAMPLE | IMPORTANT},
      {"", 2, RATELIMITED, RATELIMITED | SAMPLE | IMPORTANT},
      {"0", 1, Result(), SAMPLE | IMPORTANT},
  };
  ErrorFilter f;
  for (const auto& c : cases) {
    TestEvent e;
    e.error = c.error;
    e.warnings = c.warnings;
    EXPECT_EQ(f.Check(At(1), e, c.in), c.want) << c.error << "/" << c.warnings;
  }
}

}  // namespace
}  // namespace qx::filter::query_error
