/*
 * Checks how handles are assigned and reused, the LRU order, eviction by ForceBack, and the fault
 * texts for caller errors. It also checks that memory follows the values pushed rather than the
 * capacity. A randomized run compares the list against a deque model that predicts every handle
 * through its own stack of freed indexes.
 */
#include "agents/proto/utils/u64dllist/u64dllist.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "core/runtime/fault.h"
#include "tests/support/fault_text.h"
#include "tests/support/resident.h"

namespace qx::u64dllist {
namespace {

using testsupport::FaultText;

TEST(List, MoveToBackOfFrontRotatesAndForceBackEvictsTheFront) {
  List l = List::New(3);
  EXPECT_EQ(l.PushBack('a'), 0u);
  EXPECT_EQ(l.PushBack('b'), 1u);
  EXPECT_EQ(l.PushBack('c'), 2u);
  EXPECT_EQ(l.FirstIdx(), 0u);
  // Moving the front rotates the ring: the order goes from a, b, c to b, c, a. ForceBack then
  // evicts b and reuses its index 1 for d.
  l.MoveToBack(0);
  EXPECT_EQ(l.FirstIdx(), 1u);
  ForceBackResult r = l.ForceBack('d');
  EXPECT_EQ(r.newIdx, 1u);
  EXPECT_EQ(r.evictedIdx, 1u);
  EXPECT_EQ(r.evictedElem, 'b');
  EXPECT_EQ(l.Get(1), 'd');
  // Order is now c, a, d.
  EXPECT_EQ(l.FirstIdx(), 2u);
  EXPECT_EQ(l.Remove(2), 'c');
  EXPECT_EQ(l.FirstIdx(), 0u);
  EXPECT_EQ(l.Remove(0), 'a');
  EXPECT_EQ(l.FirstIdx(), 1u);
}

TEST(List, RemovingTheOnlyElementEmptiesAndTheIndexIsReused) {
  List l = List::New(4);
  IdxType a = l.PushBack(7);
  EXPECT_EQ(l.Remove(a), 7u);
  EXPECT_EQ(l.FirstIdx(), kNone);
  EXPECT_EQ(l.Length(), 0u);
  // The freed index 0 is handed out again, and the single node is the front once more.
  EXPECT_EQ(l.PushBack(8), a);
  EXPECT_EQ(l.FirstIdx(), a);
  EXPECT_EQ(l.Get(a), 8u);
}

TEST(List, ForceBackWithRoomEvictsNothing) {
  List l = List::New(2);
  l.PushBack(1);
  ForceBackResult r = l.ForceBack(2);
  EXPECT_EQ(r.newIdx, 1u);
  EXPECT_EQ(r.evictedIdx, kNone);
  // Nothing was evicted, so evictedElem keeps the 0 it started with.
  EXPECT_EQ(r.evictedElem, 0u);
}

TEST(List, CallerErrorsFault) {
  EXPECT_EQ(FaultText([] { List::New(0); }), "invalid list capacity");
  List l = List::New(2);
  EXPECT_EQ(FaultText([&] { l.Remove(0); }), "Remove and item not present");
  IdxType a = l.PushBack(1);
  l.PushBack(2);
  // a is now a stale handle: Remove and Get reject it, just as they reject index 5, which was
  // never used, and kNone.
  l.Remove(a);
  EXPECT_EQ(FaultText([&] { l.Remove(a); }), "Remove and item not present");
  EXPECT_EQ(FaultText([&] { l.Get(a); }), "Get with invalid idx");
  EXPECT_EQ(FaultText([&] { l.Get(5); }), "Get with invalid idx");
  EXPECT_EQ(FaultText([&] { l.Remove(kNone); }), "Remove and item not present");
  // Only that some fault is raised is checked, not its text.
  EXPECT_NE(FaultText([&] { l.MoveToBack(a); }), "no fault");
  // With 2 and 3 in it the list of capacity 2 is full, so PushBack must fault.
  l.PushBack(3);
  EXPECT_NE(FaultText([&] { l.PushBack(4); }), "no fault");  // full
}

// A capacity reserves nothing: max-conn may be a million while a host has
// a few hundred connections. (Nodes made up front for 50 million values
// were a gigabyte.)
TEST(List, MemoryFollowsTheValuesNotTheCapacity) {
  const size_t before = testsupport::ResidentBytes();
  List l = List::New(50'000'000);
  for (ElemType v = 0; v < 1000; ++v) EXPECT_EQ(l.PushBack(v), v);
  // 1000 values on a capacity of 50 million must stay under 32 MiB of resident growth.
  EXPECT_LT(testsupport::ResidentBytes() - before, size_t{32} << 20);
  // Freed nodes are reused, the last freed first, before new ones are made.
  EXPECT_EQ(l.Remove(10), 10u);
  EXPECT_EQ(l.Remove(20), 20u);
  EXPECT_EQ(l.PushBack(7), 20u);
  EXPECT_EQ(l.PushBack(7), 10u);
  EXPECT_EQ(l.PushBack(7), 1000u);
  EXPECT_EQ(l.Length(), 1001u);
  EXPECT_EQ(l.Capacity(), 50'000'000u);
}

// Random operations against a plain deque of (value, handle) in LRU order.
TEST(List, MatchesASimpleModelUnderRandomOperations) {
  // Capacities 1 and 2 cover a ring where a node is its own neighbour or both neighbours are the
  // same node.
  for (IdxType cap : {1u, 2u, 3u, 17u}) {
    // A fixed seed per capacity makes every failure reproducible.
    std::mt19937_64 rng(cap * 7919);
    List l = List::New(cap);
    std::deque<std::pair<ElemType, IdxType>> model;
    std::vector<IdxType> freed;  // stack of freed handles, most recent last
    IdxType nextFresh = 0;
    auto findModel = [&](IdxType idx) {
      for (size_t i = 0; i < model.size(); ++i)
        if (model[i].second == idx) return i;
      return model.size();
    };
    for (int step = 0; step < 20000; ++step) {
      SCOPED_TRACE("cap " + std::to_string(cap) + " step " + std::to_string(step));
      ElemType v = rng();
      int op = static_cast<int>(rng() % 5);
      // A plain push is made only with room to spare, because PushBack on a full list faults.
      if (op == 0 && model.size() < cap) {
        // The model predicts handles the way the list hands them out: the last freed first, else
        // the next fresh index.
        IdxType want = freed.empty() ? nextFresh++ : freed.back();
        if (!freed.empty()) freed.pop_back();
        ASSERT_EQ(l.PushBack(v), want);
        model.emplace_back(v, want);
      } else if (op == 1) {
        ForceBackResult r = l.ForceBack(v);
        if (model.size() == cap) {
          ASSERT_EQ(r.evictedIdx, model.front().second);
          ASSERT_EQ(r.evictedElem, model.front().first);
          freed.push_back(model.front().second);
          model.pop_front();
        } else {
          ASSERT_EQ(r.evictedIdx, kNone);
          ASSERT_EQ(r.evictedElem, 0u);
        }
        IdxType want = freed.empty() ? nextFresh++ : freed.back();
        if (!freed.empty()) freed.pop_back();
        ASSERT_EQ(r.newIdx, want);
        model.emplace_back(v, want);
      } else if (op == 2 && !model.empty()) {
        size_t i = rng() % model.size();
        auto e = model[i];
        model.erase(model.begin() + static_cast<long>(i));
        model.push_back(e);
        l.MoveToBack(e.second);
      } else if (op == 3 && !model.empty()) {
        size_t i = rng() % model.size();
        auto e = model[i];
        model.erase(model.begin() + static_cast<long>(i));
        freed.push_back(e.second);
        ASSERT_EQ(l.Remove(e.second), e.first);
      } else if (op == 4) {
        // Indexes in [0, cap) cover both live and freed handles, so Get is tested for both the
        // value and the fault.
        IdxType idx = static_cast<IdxType>(rng() % cap);
        size_t i = findModel(idx);
        if (i == model.size()) {
          ASSERT_THROW(l.Get(idx), rt::Fault);
        } else {
          ASSERT_EQ(l.Get(idx), model[i].first);
        }
      }
      // After every step the length and the front must match the model.
      ASSERT_EQ(l.Length(), model.size());
      ASSERT_EQ(l.FirstIdx(), model.empty() ? kNone : model.front().second);
    }
    // Draining from the front gives the model's order.
    while (!model.empty()) {
      ASSERT_EQ(l.FirstIdx(), model.front().second);
      ASSERT_EQ(l.Remove(model.front().second), model.front().first);
      model.pop_front();
    }
    EXPECT_EQ(l.FirstIdx(), kNone);
  }
}

}  // namespace
}  // namespace qx::u64dllist
