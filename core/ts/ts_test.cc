#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/runtime/fault.h"

namespace qx::ts {
namespace {

TEST(TsTest, KnownPoints) {
  // MD5 of four zero bytes begins f1d3ff84; 4057202564 mod 60 = 44.
  EXPECT_EQ(RandomlyWithinNext(0, 60), 44u);
  EXPECT_EQ(RandomlyWithinNext(0, 60, 0u), 44u);
  // Aligned start 1480999980.
  EXPECT_EQ(RandomlyWithin(1481000037, 60, 12345u), 1480999996u);
  EXPECT_EQ(RandomlyWithinNext(1480999980, 60, 12345u), 1480999996u);
}

TEST(TsTest, SameWindowSamePoint) {
  const Ts want = RandomlyWithin(125, 60, 7u);
  EXPECT_GE(want, 120u);
  EXPECT_LE(want, 179u);
  for (Ts t = 120; t <= 179; ++t) EXPECT_EQ(RandomlyWithin(t, 60, 7u), want) << "t=" << t;
  // The next window starts over.
  const Ts next = RandomlyWithin(180, 60, 7u);
  EXPECT_GE(next, 180u);
  EXPECT_LE(next, 239u);
}

TEST(TsTest, SeedAndTimeWrapAround) {
  // t + seed wraps to 0, which hashes like the unseeded 0; the result wraps too.
  EXPECT_EQ(RandomlyWithinNext(0xFFFFFFFFu, 60, 1u), static_cast<Ts>(0xFFFFFFFFu + 44u));
  EXPECT_EQ(RandomlyWithinNext(0xFFFFFFFFu, 60, 1u), 43u);
}

TEST(TsTest, ZeroWindowIsAFault) {
  EXPECT_THROW(RandomlyWithinNext(100, 0), rt::Fault);
  EXPECT_THROW(RandomlyWithin(100, 0, 5u), rt::Fault);
}

// Now() is the wall clock (CLOCK_REALTIME) in whole seconds, so readings of
// that clock taken around it bracket it. std::time would not do: it reads
// the kernel's coarse copy of the clock, a tick behind, and a Now() just
// past a second's start would be ahead of it. A step of the clock (NTP)
// between the readings can break a bracket once; a wrong clock (the
// monotonic one, milliseconds) breaks every one.
TEST(TsTest, NowAndTime) {
  const auto wallSeconds = [] {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<Ts>(t.tv_sec);
  };
  Ts before = 0, now = 0, after = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    before = wallSeconds();
    now = Now();
    after = wallSeconds();
    if (before <= now && now <= after) break;
  }
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(Time(1481000037)), 1481000037);
}

}  // namespace
}  // namespace qx::ts
