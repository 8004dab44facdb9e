/*
 * Tests FanOut. Consumers must see every event once per batch on the delivering task. Dropping
 * outputs keep what fits and count the rest, and blocking outputs get everything from concurrent
 * deliverers. Close must wait for running deliveries, a consumer's exception must cost it only
 * that batch, and with wait off busy consumers and full outputs miss the batch.
 */
#include "agents/queryagent/fanout.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agents/queryagent/testing/metrics_test_util.h"
#include "core/runtime/fault.h"
#include "tests/support/log_capture.h"

namespace qx::queryagent {
namespace {

using testutil::FakeEvent;

std::vector<query::QueryEventPtr> Events(int n, int from = 0) {
  std::vector<query::QueryEventPtr> out;
  for (int i = 0; i < n; ++i) {
    FakeEvent e;
    e.id = static_cast<uint64_t>(from + i);
    out.push_back(testutil::Share(e));
  }
  return out;
}

// Every event of the queue until it is closed.
std::vector<query::QueryEventPtr> Drain(query::QueryEventChan& ch) {
  std::vector<query::QueryEventPtr> got;
  // recv_many appends into got, so the loop needs no body; it stops when the call answers false.
  while (ch.recv_many(got, 64)) {
  }
  return got;
}

// Keeps what it is given, with the task that gave it; can be told to fault
// on a batch holding a given event id.
struct Recorder : QueryEventConsumer {
  std::vector<query::QueryEventPtr> got;
  std::vector<std::thread::id> tasks;
  uint64_t faultOn = UINT64_MAX;
  void Consume(const std::vector<query::QueryEventPtr>& batch) override {
    for (const auto& e : batch) {
      // Throwing before anything is appended leaves got with no event of the faulting batch, which
      // the fault test relies on.
      if (e->QueryID() == faultOn) throw rt::Fault("consumer broke");
    }
    got.insert(got.end(), batch.begin(), batch.end());
    tasks.push_back(std::this_thread::get_id());
  }
  const char* Name() const override { return "Recorder"; }
};

// Delivers `events` in batches of `per`, as a decoder's flushes do.
size_t DeliverAll(FanOut& f, const std::vector<query::QueryEventPtr>& events, size_t per, bool wait = true) {
  size_t taken = 0;
  for (size_t i = 0; i < events.size(); i += per) {
    // Each batch is a fresh vector because Deliver empties the one it is given; 100 events at 10
    // per batch make 10 batches.
    std::vector<query::QueryEventPtr> batch(events.begin() + static_cast<std::ptrdiff_t>(i),
                                            events.begin() + static_cast<std::ptrdiff_t>(std::min(i + per, events.size())));
    taken += f.Deliver(batch, wait);
    EXPECT_TRUE(batch.empty()) << "the batch is emptied";
  }
  return taken;
}

TEST(FanOut, ConsumersWorkOnTheDeliveringTaskWhileTheDroppingOutputTakesWhatFits) {
  testsupport::LogCapture logs(log::DEBUG);
  FanOut f;
  auto counts = std::make_shared<Recorder>();
  f.AddConsumer(counts);
  auto sampled = f.AddOutput(4, false);
  EXPECT_EQ(sampled->cap(), 4u);

  const auto events = Events(100);
  EXPECT_EQ(DeliverAll(f, events, 10), 100u);
  EXPECT_EQ(counts->got, events) << "all events, in order, the same objects";
  EXPECT_EQ(counts->tasks, std::vector<std::thread::id>(10, std::this_thread::get_id()))
      << "one call per batch, on the delivering task";
  // The sampling queue was never read: it holds the first events that fitted.
  f.Close();
  // The queue has capacity 4 and no reader. The first batch of 10 leaves events 0 to 3 queued and
  // drops 6, and each of the nine later batches drops all 10, so 6 + 90 = 96 are dropped.
  EXPECT_EQ(Drain(*sampled), std::vector<query::QueryEventPtr>(events.begin(), events.begin() + 4));
  EXPECT_EQ(f.Dropped(), 96u);
  EXPECT_TRUE(logs.HasLine("DEBUG", "Fanout did not write to channel!"));
}

TEST(FanOut, BlockingOutputsGetEveryEventFromSeveralDeliveringTasks) {
  FanOut f;
  auto counts = std::make_shared<Recorder>();
  f.AddConsumer(counts);
  auto a = f.AddOutput(8, true);
  auto b = f.AddOutput(8, true);
  std::vector<query::QueryEventPtr> gotA, gotB;
  // The readers start before any delivery because blocking outputs of capacity 8 would otherwise
  // stall the deliverers once full.
  std::thread ra([&] { gotA = Drain(*a); });
  std::thread rb([&] { gotB = Drain(*b); });
  const auto first = Events(3000, 0), second = Events(3000, 3000);
  std::thread d1([&] { DeliverAll(f, first, 7); });
  std::thread d2([&] { DeliverAll(f, second, 11); });
  d1.join();
  d2.join();
  f.Close();
  ra.join();  // ends because the fan-out closed its outputs
  rb.join();
  for (const auto* got : {&gotA, &gotB, &counts->got}) {
    ASSERT_EQ(got->size(), 6000u);
    // Each task's events keep their order among themselves.
    std::vector<uint64_t> fromFirst, fromSecond;
    // The two deliverers may interleave freely, so order is checked per deliverer: ids below 3000
    // came from d1.
    for (const auto& e : *got) (e->QueryID() < 3000 ? fromFirst : fromSecond).push_back(e->QueryID());
    for (size_t i = 0; i < fromFirst.size(); ++i) EXPECT_EQ(fromFirst[i], i);
    for (size_t i = 0; i < fromSecond.size(); ++i) EXPECT_EQ(fromSecond[i], 3000 + i);
  }
  EXPECT_EQ(f.Dropped(), 0u);
}

TEST(FanOut, AfterTheCloseNothingIsTakenAndEverythingEnds) {
  FanOut f;
  auto counts = std::make_shared<Recorder>();
  f.AddConsumer(counts);
  auto out = f.AddOutput(4, false);
  EXPECT_FALSE(f.Ended()->closed());
  std::vector<query::QueryEventPtr> batch = Events(2);
  EXPECT_EQ(f.Deliver(batch, true), 2u);
  f.Close();
  f.Close();
  EXPECT_TRUE(f.Ended()->closed());
  EXPECT_TRUE(out->closed());
  batch = Events(3);
  // After Close, Deliver answers 0 but still empties the batch.
  EXPECT_EQ(f.Deliver(batch, true), 0u);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(counts->got.size(), 2u) << "nothing after the close";
  // The queue keeps the two events delivered before Close even though it is now closed.
  EXPECT_EQ(Drain(*out).size(), 2u);
}

// A delivery still running when the fan-out closes finishes first: the
// consumers' tasks learn of the end only after its events were counted.
TEST(FanOut, EndComesAfterTheDeliveriesStillRunning) {
  FanOut f;
  struct Slow : QueryEventConsumer {
    std::promise<void> entered, release;
    int counted = 0;
    void Consume(const std::vector<query::QueryEventPtr>& batch) override {
      entered.set_value();
      release.get_future().wait();
      counted += static_cast<int>(batch.size());
    }
    const char* Name() const override { return "Slow"; }
  };
  auto slow = std::make_shared<Slow>();
  f.AddConsumer(slow);
  std::thread d([&] {
    std::vector<query::QueryEventPtr> batch = Events(5);
    f.Deliver(batch, true);
  });
  // Close runs while Slow is blocked inside Consume, so one delivery is active and the finish must
  // wait for it.
  slow->entered.get_future().wait();
  f.Close();
  EXPECT_FALSE(f.Ended()->closed()) << "a delivery is running";
  slow->release.set_value();
  d.join();
  // The join means the delivery has returned and dropped the active count to zero with the fan-out
  // closed, which closes Ended.
  EXPECT_TRUE(f.Ended()->closed());
  EXPECT_EQ(slow->counted, 5);
}

TEST(FanOut, AConsumersFaultCostsItThatBatchOnly) {
  testsupport::LogCapture logs(log::WARN);
  FanOut f;
  auto counts = std::make_shared<Recorder>();
  counts->faultOn = 15;
  f.AddConsumer(counts);
  auto out = f.AddOutput(64, false);
  const auto events = Events(30);
  EXPECT_EQ(DeliverAll(f, events, 10), 30u);
  std::vector<query::QueryEventPtr> want(events.begin(), events.begin() + 10);
  // The batch holding id 15 is events 10 to 19, so the consumer keeps 0 to 9 and 20 to 29.
  want.insert(want.end(), events.begin() + 20, events.end());
  EXPECT_EQ(counts->got, want);
  EXPECT_TRUE(logs.Has("Recovered from panic: Recorder consumer broke"));
  f.Close();
  EXPECT_EQ(Drain(*out), events) << "the other outputs still get the batch";
}

// A task that ends hands on what it can without waiting: a consumer whose
// turn another task holds, and a full blocking output, miss the batch.
TEST(FanOut, WithoutWaitingBusyConsumersAndFullOutputsMissTheBatch) {
  FanOut f;
  auto counts = std::make_shared<Recorder>();
  f.AddConsumer(counts);
  auto out = f.AddOutput(2, true);
  std::vector<query::QueryEventPtr> batch = Events(1);
  {
    // Holding the consumer's turn makes Deliver's try_lock fail, so the Recorder misses this event
    // while the output still takes it.
    std::lock_guard<std::mutex> held(counts->turn);
    EXPECT_EQ(f.Deliver(batch, false), 1u);
  }
  EXPECT_TRUE(counts->got.empty());
  batch = Events(3, 1);
  EXPECT_EQ(f.Deliver(batch, false), 3u);
  EXPECT_EQ(counts->got.size(), 3u);
  // The first delivery used one of the two slots, so the second fits one of its three events and
  // drops 2, even though the output is blocking.
  EXPECT_EQ(f.Dropped(), 2u) << "the output held two of the four";
  f.Close();
  EXPECT_EQ(Drain(*out).size(), 2u);
}

}  // namespace
}  // namespace qx::queryagent
