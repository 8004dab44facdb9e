#include "agents/queryagent/filter/long_running/long_running.h"

#include <gtest/gtest.h>

#include <chrono>

#include "agents/queryagent/filter/testing/test_event.h"

namespace qx::filter::long_running {
namespace {

using namespace std::chrono_literals;
using testutil::At;
using testutil::TestEvent;

TEST(LongRunningFilter, Table) {
  struct Case {
    rt::Duration d;
    Result in, want;
  };
  const Case cases[] = {
      {1500ms, Result(), SAMPLE | IMPORTANT},
      {1s + 1ns, UNIMPORTANT, UNIMPORTANT | SAMPLE | IMPORTANT},
      {1s, Result(), Result()},  // not above the threshold
      {500ms, Result(), Result()},
      {0ns, Result(), UNIMPORTANT},
      {1us, SAMPLE, SAMPLE | UNIMPORTANT},
      {1001ns, Result(), Result()},
      {999ns, Result(), Result()},
  };
  LongRunningFilter f(1.0);
  for (const auto& c : cases) {
    TestEvent e;
    e.duration = c.d;
    EXPECT_EQ(f.Check(At(1), e, c.in), c.want) << c.d.count();
  }
}

TEST(LongRunningFilter, FractionalThreshold) {
  LongRunningFilter f(0.25);
  TestEvent e;
  e.duration = 250ms;
  EXPECT_EQ(f.Check(At(1), e, Result()), Result());
  e.duration = 250ms + 1us;
  EXPECT_EQ(f.Check(At(1), e, Result()), SAMPLE | IMPORTANT);
}

}  // namespace
}  // namespace qx::filter::long_running
