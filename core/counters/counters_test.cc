/*
 * Checks that QX_COUNTER_SET lists its counters in declaration order, and that adds from more
 * threads than cells are all counted.
 */
#include "core/counters/counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qx::counters {
namespace {

#define TEST_COUNTERS(X)            \
  X(frames, "frames read")          \
  X(corrupt_frames, "frames given up") \
  X(evictions, "entries evicted")
QX_COUNTER_SET(TestCounters, TEST_COUNTERS);

TEST(Counters, SnapshotListsEveryCounterInDeclarationOrder) {
  TestCounters c;
  EXPECT_EQ(TestCounters::Names(), (std::vector<std::string_view>{"frames", "corrupt_frames", "evictions"}));
  EXPECT_EQ(c.Snapshot().Values(), (std::vector<Value>{{"frames", 0}, {"corrupt_frames", 0}, {"evictions", 0}}));
  c.frames.Add();
  c.frames.Add(4);
  c.evictions.Add();
  const Snapshot s = c.Snapshot();
  EXPECT_EQ(s.Values(), (std::vector<Value>{{"frames", 5}, {"corrupt_frames", 0}, {"evictions", 1}}));
  EXPECT_EQ(s.Get("frames"), 5u);
  EXPECT_EQ(s.Get("no such counter"), 0u);
  c.frames.Add(2);
  // frames went 5 → 7, so Since gives 7 − 5 = 2, and the unchanged counters give 0.
  EXPECT_EQ(c.Snapshot().Since(s).Values(),
            (std::vector<Value>{{"frames", 2}, {"corrupt_frames", 0}, {"evictions", 0}}));
}

TEST(Counters, ConcurrentAddsAreAllCounted) {
  TestCounters c;
  std::vector<std::thread> threads;
  // With twelve threads and eight cells, some threads share a cell, which exercises concurrent
  // fetch_add on one slot.
  for (int t = 0; t < 12; ++t) {  // more tasks than cells: some share one
    threads.emplace_back([&c] {
      for (int i = 0; i < 10000; ++i) c.corrupt_frames.Add();
    });
  }
  for (auto& t : threads) t.join();
  // Twelve threads adding 10000 each must sum to exactly 120000.
  EXPECT_EQ(c.Snapshot().Get("corrupt_frames"), 120000u);
}

}  // namespace
}  // namespace qx::counters
