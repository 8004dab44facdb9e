/*
 * Checks the batched operations of Chan (send_many, try_send_many, recv_many) for order, the
 * capacity bound, close semantics, wake-ups and loss under several producers, and checks Ring with
 * an element type that counts its live copies. Threads are synchronised on waiting() and len()
 * instead of sleeps, and every queue is closed before its consumer is joined, because recv_many
 * returns false only once the queue is closed and empty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/runtime/chan.h"

namespace qx::rt {
namespace {

// Three values fit a capacity of 8 in one pass. The first recv_many takes 1, 2, 3 and leaves 4,
// which the second call appends after them.
TEST(ChanBatch, SendManyQueuesInOrderAndClearsTheStage) {
  Chan<int> ch(8);
  std::vector<int> stage{1, 2, 3};
  const size_t cap_before = stage.capacity();
  EXPECT_EQ(ch.send_many(stage), 3u);
  EXPECT_TRUE(stage.empty());
  EXPECT_EQ(stage.capacity(), cap_before) << "the stage keeps its memory for reuse";
  ASSERT_TRUE(ch.send(4));
  std::vector<int> got;
  ASSERT_TRUE(ch.recv_many(got, 3));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3})) << "at most max values";
  ASSERT_TRUE(ch.recv_many(got, 100));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4})) << "values are appended";
}

// A capacity of 4 with batches of 37 makes send_many loop: each pass queues at most 4 minus len
// values and then waits. 10000 = 270 × 37 + 10, so the call after the loop sends the last ten.
TEST(ChanBatch, BatchLargerThanTheQueueBlocksUntilTheReceiverMakesRoom) {
  Chan<int> ch(4);
  constexpr int kN = 10000;
  std::thread producer([&] {
    std::vector<int> stage;
    for (int i = 0; i < kN; ++i) {
      stage.push_back(i);
      if (stage.size() == 37) {
        ASSERT_EQ(ch.send_many(stage), 37u);
      }
    }
    ch.send_many(stage);
    ch.close();
  });
  std::vector<int> got;
  // Ends only after close and a full drain, so every value is seen before the count is checked.
  while (ch.recv_many(got, 16)) {
    EXPECT_LE(ch.len(), 4u);
  }
  producer.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
}

// Capacity 2 and five values: the first pass queues min(2, 5) = 2, and the sender then blocks on
// the full queue.
TEST(ChanBatch, CloseEndsABlockedSendManyAndDrainsWhatWasQueued) {
  Chan<int> ch(2);
  std::vector<int> stage{1, 2, 3, 4, 5};
  size_t sent = 99;
  std::thread producer([&] { sent = ch.send_many(stage); });
  while (ch.waiting() == 0) std::this_thread::yield();  // blocked on the full queue
  ch.close();
  producer.join();
  EXPECT_EQ(sent, 2u) << "only what fitted before the close";
  std::vector<int> got;
  EXPECT_TRUE(ch.recv_many(got, 10));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_FALSE(ch.recv_many(got, 10)) << "closed and drained";
  std::vector<int> late{6};
  // On a closed queue the wait predicate holds at once, so the loop breaks before queuing
  // anything.
  EXPECT_EQ(ch.send_many(late), 0u);
}

// With capacity 0, send_many goes through send, and each send returns only after the receiver took
// its value, so closing right after loses nothing.
TEST(ChanBatch, SendManyOnARendezvousQueueHandsEachValueToAReceiver) {
  Chan<int> ch(0);
  std::vector<int> got;
  std::thread receiver([&] {
    while (auto v = ch.recv()) got.push_back(*v);
  });
  std::vector<int> stage{1, 2, 3};
  EXPECT_EQ(ch.send_many(stage), 3u);
  EXPECT_TRUE(stage.empty());
  ch.close();
  receiver.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(ChanBatch, TrySendManyQueuesWhatFitsAndDropsTheRest) {
  Chan<int> ch(4);
  ASSERT_TRUE(ch.send(0));
  std::vector<int> stage{1, 2, 3, 4, 5};
  const size_t cap_before = stage.capacity();
  // One value queued in a capacity of 4 leaves min(4 − 1, 5) = 3 places, so 1, 2, 3 are queued and
  // 4, 5 are dropped.
  EXPECT_EQ(ch.try_send_many(stage), 3u) << "room for three";
  EXPECT_TRUE(stage.empty()) << "the rest is dropped";
  EXPECT_EQ(stage.capacity(), cap_before);
  stage = {6};
  EXPECT_EQ(ch.try_send_many(stage), 0u) << "full: nothing waits";
  std::vector<int> got;
  ASSERT_TRUE(ch.recv_many(got, 10));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  stage = {7, 8};
  EXPECT_EQ(ch.try_send_many(stage), 2u);
  ch.close();
  stage = {9};
  EXPECT_EQ(ch.try_send_many(stage), 0u) << "closed";
  got.clear();
  ASSERT_TRUE(ch.recv_many(got, 10));
  EXPECT_EQ(got, (std::vector<int>{7, 8})) << "what was queued before the close is still received";
}

// The consumer's blocked recv_many must be woken by try_send_many itself. The test waits for len()
// to reach 0 before close, so a missing wake-up hangs here instead of being hidden by the wake-up
// from close.
TEST(ChanBatch, TrySendManyWakesABlockedReceiver) {
  Chan<int> ch(8);
  std::vector<int> got;
  std::thread consumer([&] {
    while (ch.recv_many(got, 8)) {
    }
  });
  while (ch.waiting() == 0) std::this_thread::yield();  // the receiver waits on the empty queue
  std::vector<int> stage{1, 2, 3};
  EXPECT_EQ(ch.try_send_many(stage), 3u);
  while (ch.len() > 0) std::this_thread::yield();
  ch.close();
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

// 20000 = 400 × 50, so each producer's last send_many gets an empty stage and returns 0 without
// waiting.
TEST(ChanBatch, ManyBatchProducersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kPer = 20000;
  Chan<int> ch(64);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<int> stage;
      for (int i = 0; i < kPer; ++i) {
        stage.push_back(p * kPer + i);
        if (stage.size() == 50) ch.send_many(stage);
      }
      ch.send_many(stage);
    });
  }
  std::vector<int> got;
  std::thread consumer([&] {
    while (ch.recv_many(got, 200)) {
    }
  });
  // The close comes only after every producer has returned, so no send_many is cut short by it.
  for (auto& t : producers) t.join();
  ch.close();
  consumer.join();
  // Per producer, order is kept.
  std::vector<int> last(kProducers, -1);
  for (int v : got) {
    // Producer p sends values in [p × kPer, (p + 1) × kPer), so v / kPer names the producer. A
    // strict increase rules out reordering and duplicates, and the count then rules out loss.
    ASSERT_GT(v, last[static_cast<size_t>(v / kPer)]);
    last[static_cast<size_t>(v / kPer)] = v;
  }
  EXPECT_EQ(got.size(), static_cast<size_t>(kProducers * kPer));
}

}  // namespace

// The ring behind the queues: values come out in order across wrap-around
// and growth, and every value is destroyed exactly once.
TEST(Ring, KeepsOrderAcrossWrapAroundAndGrowthAndDestroysEachValueOnce) {
  // Every constructor, including the move constructor, adds one and the destructor subtracts one.
  // Moved-from values stay counted until destroyed, so the count also checks that grow and
  // pop_front destroy what they leave.
  auto alive = std::make_shared<int>(0);
  struct Counted {
    std::shared_ptr<int> alive;
    int v;
    Counted(std::shared_ptr<int> a, int x) : alive(std::move(a)), v(x) { ++*alive; }
    Counted(Counted&& o) noexcept : alive(o.alive), v(o.v) { ++*alive; }
    ~Counted() { --*alive; }
  };
  {
    Ring<Counted> r;
    int next = 0, expect = 0;
    for (int round = 0; round < 50; ++round) {
      // Round r pushes 3r + 1 values and pops 2r + 1, so the size grows by r each round: round 1
      // pushes 4 and pops 3. This forces growth past 16 and wrap-around as the head moves. Each
      // temporary dies at the end of its statement, so alive matches size after the round.
      for (int i = 0; i < round * 3 + 1; ++i) r.push_back(Counted(alive, next++));
      for (int i = 0; i < round * 2 + 1 && !r.empty(); ++i) {
        ASSERT_EQ(r.front().v, expect++);
        r.pop_front();
      }
      ASSERT_EQ(static_cast<int>(r.size()), next - expect);
      ASSERT_EQ(*alive, next - expect);
    }
    r.clear();
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(*alive, 0);
    // These ten are left for the destructor, which clears them before freeing the buffer.
    for (int i = 0; i < 10; ++i) r.push_back(Counted(alive, i));
  }
  EXPECT_EQ(*alive, 0);  // the ring's end destroys what is left
}
}  // namespace qx::rt
