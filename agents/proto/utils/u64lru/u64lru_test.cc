/*
 * Tests the bounded LRU set with fixed sequences, out-of-range capacities, memory use under a huge
 * capacity, and a long random run checked against a deque kept in order of use.
 */
#include "agents/proto/utils/u64lru/u64lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "tests/support/resident.h"

namespace qx::u64lru {
namespace {

using Answer = std::pair<ElemType, PushStatus>;

TEST(Lru, CapacityTwo) {
  auto lru = New(2);
  EXPECT_EQ(lru->Push(1), Answer(0, PushStatus::kAdded));
  EXPECT_EQ(lru->Push(2), Answer(0, PushStatus::kAdded));
  EXPECT_EQ(lru->Push(1), Answer(0, PushStatus::kRefreshed));
  EXPECT_EQ(lru->String(), "2 1");
  // The order is 2 1, so pushing 3 into a full set of capacity two evicts the front value 2 and
  // answers it.
  EXPECT_EQ(lru->Push(3), Answer(2, PushStatus::kAddedAfterEvict));
  EXPECT_EQ(lru->String(), "1 3");
  EXPECT_EQ(lru->Len(), 2u);
}

TEST(Lru, RefreshAndEvict) {
  auto lru = New(3);
  EXPECT_FALSE(lru->Refresh(7));
  EXPECT_FALSE(lru->Evict(7));
  EXPECT_EQ(lru->String(), "");
  lru->Push(7);
  lru->Push(8);
  lru->Push(9);
  EXPECT_TRUE(lru->Refresh(7));
  EXPECT_EQ(lru->String(), "8 9 7");
  EXPECT_TRUE(lru->Evict(9));
  EXPECT_FALSE(lru->Evict(9));
  EXPECT_EQ(lru->String(), "8 7");
  // Room again after the eviction: nothing is pushed out.
  EXPECT_EQ(lru->Push(10), Answer(0, PushStatus::kAdded));
  // Capacity three now holds 8 7 10, so 11 pushes out 8, the least recently used value.
  EXPECT_EQ(lru->Push(11), Answer(8, PushStatus::kAddedAfterEvict));
  EXPECT_EQ(lru->String(), "7 10 11");
  // The value 0 is a value like any other.
  EXPECT_EQ(lru->Push(0), Answer(7, PushStatus::kAddedAfterEvict));
  EXPECT_EQ(lru->Push(0), Answer(0, PushStatus::kRefreshed));
}

TEST(Lru, CapacityOutOfRangeFaults) {
  // Zero and -1 fail the lower bound; the two large values are at or beyond the list's index
  // limit.
  for (int64_t c : {int64_t{0}, int64_t{-1}, int64_t{0xFFFFFFFF}, INT64_MAX}) {
    EXPECT_THROW(New(c), std::exception) << c;
  }
}

// max-query-slots reserves nothing ahead: the set grows with the ids.
TEST(Lru, MemoryFollowsTheValuesNotTheCapacity) {
  const size_t before = testsupport::ResidentBytes();
  auto lru = New(50'000'000);
  for (ElemType v = 1; v <= 1000; ++v) EXPECT_EQ(lru->Push(v), Answer(0, PushStatus::kAdded));
  // Resident growth must stay under 32 MiB (32 << 20 bytes) even though the capacity is fifty
  // million, so nothing may be reserved up front by capacity.
  EXPECT_LT(testsupport::ResidentBytes() - before, size_t{32} << 20);
  EXPECT_EQ(lru->Len(), 1000u);
  EXPECT_TRUE(lru->Refresh(1));
  EXPECT_TRUE(lru->Evict(2));
  EXPECT_EQ(lru->Len(), 999u);
}

// Random operations against a plain model: a deque in order of use.
TEST(Lru, MatchesAModel) {
  constexpr size_t kCap = 16;
  auto lru = New(kCap);
  std::deque<ElemType> model;
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Forty values against a capacity of sixteen make refreshes, misses and evictions all
    // frequent.
    const ElemType v = rng() % 40;
    auto at = std::find(model.begin(), model.end(), v);
    switch (rng() % 3) {
      case 0: {
        Answer want{0, PushStatus::kAdded};
        if (at != model.end()) {
          model.erase(at);
          want.second = PushStatus::kRefreshed;
        } else if (model.size() == kCap) {
          want = {model.front(), PushStatus::kAddedAfterEvict};
          model.pop_front();
        }
        model.push_back(v);
        ASSERT_EQ(lru->Push(v), want) << i;
        break;
      }
      case 1:
        ASSERT_EQ(lru->Refresh(v), at != model.end()) << i;
        if (at != model.end()) {
          model.erase(at);
          model.push_back(v);
        }
        break;
      default:
        ASSERT_EQ(lru->Evict(v), at != model.end()) << i;
        if (at != model.end()) model.erase(at);
        break;
    }
    // Checking Len after every step catches the map and the list drifting apart before the final
    // order check.
    ASSERT_EQ(lru->Len(), model.size());
  }
  std::string want;
  // Builds the expected String from the model, front to back, with one space between values.
  for (ElemType v : model) want += (want.empty() ? "" : " ") + std::to_string(v);
  EXPECT_EQ(lru->String(), want);
}

}  // namespace
}  // namespace qx::u64lru
