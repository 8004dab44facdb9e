/*
 * Tests Result's flag arithmetic and text form, the order in which FilterChain hands results along
 * and its stop at DROP, and UnixSeconds truncation. Step is a recording filter: its scripted
 * change shows which result each filter received and which time it was given.
 */
#include "agents/queryagent/filter/sample_filter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agents/queryagent/filter/testing/test_event.h"

namespace qx::filter {
namespace {

using testutil::At;
using testutil::TestEvent;

TEST(Result, String) {
  struct Case {
    Result r;
    std::string want;
  };
  // The cases cover UNIMPORTANT hidden by IMPORTANT and AUDIT shown only with IMPORTANT. 0xff sets
  // every bit, so every known name except UNIMPORTANT appears, and the two unnamed high bits print
  // nothing.
  const Case cases[] = {
      {Result(), "[PASSTHROUGH]"},
      {DROP, "[DROP]"},
      {SAMPLE | IMPORTANT, "[SAMPLE|IMPORTANT]"},
      {UNIMPORTANT, "[UNIMPORTANT]"},
      {IMPORTANT | UNIMPORTANT, "[IMPORTANT]"},
      {AUDIT, "[]"},
      {AUDIT | IMPORTANT | SAMPLE, "[SAMPLE|IMPORTANT|AUDIT]"},
      {RATELIMITED | UNIMPORTANT | DROP, "[DROP|UNIMPORTANT|RATELIMITED]"},
      {Result(0xff), "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.String(), c.want) << int(c.r.Bits());
}

TEST(Result, Bits) {
  EXPECT_EQ(DROP.Bits(), 0x01);
  EXPECT_EQ(SAMPLE.Bits(), 0x02);
  EXPECT_EQ(IMPORTANT.Bits(), 0x04);
  EXPECT_EQ(AUDIT.Bits(), 0x08);
  EXPECT_EQ(RATELIMITED.Bits(), 0x10);
  EXPECT_EQ(UNIMPORTANT.Bits(), 0x20);
  EXPECT_TRUE((AUDIT | IMPORTANT).Has(AUDIT | IMPORTANT));
  EXPECT_FALSE(AUDIT.Has(AUDIT | IMPORTANT));
  // The empty result has nothing, not even itself, because Has rejects an empty flag set.
  EXPECT_FALSE(Result().Has(Result()));
  // ~SAMPLE clears just that bit: 0x06 & 0xfd = 0x04.
  EXPECT_EQ((SAMPLE | IMPORTANT) & ~SAMPLE, IMPORTANT);
}

// Records the results it is given and answers a scripted change.
struct Step : Filter {
  std::function<Result(Result)> change;
  std::vector<Result> seen;
  rt::WallTime sawNow{};
  explicit Step(std::function<Result(Result)> f) : change(std::move(f)) {}
  Result Check(rt::WallTime now, const Event&, Result r) override {
    sawNow = now;
    seen.push_back(r);
    return change(r);
  }
};

TEST(FilterChain, PassesResultsInOrderAndStopsAtDrop) {
  // Each Step ORs its own flag into what it receives, so the running result grows filter by
  // filter.
  auto add = [](Result f) { return std::make_shared<Step>([f](Result r) { return r | f; }); };
  auto a = add(UNIMPORTANT), b = add(SAMPLE), c = add(DROP), d = add(IMPORTANT);
  auto chain = NewFilterChain({a, nullptr, std::make_shared<DummyFilter>(), b, c, d});
  ASSERT_EQ(chain->Filters().size(), 4u);  // the absent one and the dummy are left out

  TestEvent e;
  // c adds DROP, so the chain stops there. d is never called, which is why IMPORTANT is missing
  // from the answer.
  EXPECT_EQ(chain->Check(At(100), e), UNIMPORTANT | SAMPLE | DROP);
  EXPECT_EQ(a->seen, std::vector<Result>{Result()});
  EXPECT_EQ(b->seen, std::vector<Result>{UNIMPORTANT});
  EXPECT_EQ(c->seen, std::vector<Result>{UNIMPORTANT | SAMPLE});
  EXPECT_TRUE(d->seen.empty());
  EXPECT_EQ(a->sawNow, At(100));
}

TEST(FilterChain, LastResultWithoutDrop) {
  // Placed second, this undoes the first filter's SAMPLE, so the chain's answer keeps only
  // IMPORTANT and RATELIMITED.
  auto clearSample = std::make_shared<Step>([](Result r) { return (r & ~SAMPLE) | RATELIMITED; });
  auto sample = std::make_shared<Step>([](Result r) { return r | SAMPLE | IMPORTANT; });
  TestEvent e;
  EXPECT_EQ(NewFilterChain({sample, clearSample})->Check(At(1), e), IMPORTANT | RATELIMITED);
  EXPECT_EQ(NewFilterChain({})->Check(At(1), e), Result());
  // The dummy is dropped at construction, leaving an empty chain that answers the empty result.
  EXPECT_EQ(NewFilterChain({std::make_shared<DummyFilter>()})->Check(At(1), e), Result());
}

TEST(UnixSeconds, TruncatesToThirtyTwoBits) {
  // duration_cast truncates toward zero, so the 999999999 nanoseconds are dropped rather than
  // rounded up.
  EXPECT_EQ(UnixSeconds(At(1700000000, 999999999)), 1700000000u);
  // 2^32 + 5 seconds wraps to 5 in the 32-bit cast.
  EXPECT_EQ(UnixSeconds(At((int64_t{1} << 32) + 5)), 5u);
}

}  // namespace
}  // namespace qx::filter
