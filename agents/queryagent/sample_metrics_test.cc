/*
 * Tests the metrics task. Task runs SampleMetrics on its own thread with a manual clock, a fan-out
 * feeding its counts, and second and minute channels of capacity 1, so the test controls every
 * tick and every timestamp. The tests cover the batch on each second, the last batch when the
 * input closes, skipping that last batch when nothing new was counted, the minute clean-up, dry
 * run, and the end on a closed second channel. The last test drives RunSampleMetrics through a
 * real tick hub and checks its subscription and check-ins from start to exit.
 */
#include "agents/queryagent/sample_metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "agents/queryagent/testing/metrics_test_util.h"

namespace qx::queryagent {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::FakeEvent;
using testutil::PointsOf;
using testutil::ValueOf;

// Timestamps in the tests are this second plus the tick offset; for example, kStart + 1 s is
// stamped 1700000001.
const rt::WallTime kStart = rt::WallTime(seconds(1700000000));
const char* const kTput = "host.totals.queries.tput";

// With a capacity-1 channel, empty means the task has taken the value, though it may not have
// finished handling it yet.
template <class T>
void AwaitTaken(rt::Chan<T>& ch) {
  while (ch.len() > 0) std::this_thread::yield();
}

// The metrics task on a thread of its own, its counts fed through a fan-out
// as the decoders feed them, its batches read from its queue.
struct Task {
  rt::ManualClock clock{kStart};
  MetricsSettings settings;
  std::shared_ptr<MetricsConsumer> counts;
  FanOut fanOut;
  rt::Chan<telemetry::Sample> stats{400};
  rt::Chan<rt::WallTime> sec{1}, min{1};
  checkin::StatePtr state;
  std::thread thread;

  explicit Task(bool dryRun = false) {
    checkin::ResetForTest();
    settings.hostID = 7;
    settings.dryRun = dryRun;
    settings.clock = &clock;
    counts = std::make_shared<MetricsConsumer>(settings);
    fanOut.AddConsumer(counts);
    // The check-in is started here so the "OK" recorded on a second tick can be observed.
    state = checkin::Start(kSampleMetricsName);
    thread = std::thread([this] { SampleMetrics(*counts, *fanOut.Ended(), stats, sec, min, settings, state.get()); });
  }
  // Closing sec and then the fan-out ends the thread, whichever state the test left it in; a
  // thread a test already joined is no longer joinable.
  ~Task() {
    sec.close();
    fanOut.Close();
    if (thread.joinable()) thread.join();
  }
  // Counted when the delivery returns.
  void Events(int n) {
    std::vector<query::QueryEventPtr> batch;
    for (int i = 0; i < n; ++i) batch.push_back(testutil::Share(FakeEvent{}));
    // Delivery runs Consume on the counts, so the events are counted by the time this returns.
    EXPECT_EQ(fanOut.Deliver(batch, true), static_cast<size_t>(n));
  }
  void Second(rt::WallTime t) {
    sec.send(t);
    AwaitTaken(sec);
  }
  telemetry::Sample Batch() {
    auto s = stats.recv();
    EXPECT_TRUE(s);
    return s ? *s : telemetry::Sample{};
  }
};

TEST(SampleMetrics, BatchEverySecondAndALastOneWhenTheInputCloses) {
  Task t;
  t.Events(3);
  t.Second(kStart + seconds(1));
  telemetry::Sample s = t.Batch();
  EXPECT_EQ(s.Host, 7u);
  EXPECT_EQ(s.Timestamp, 1700000001u);
  EXPECT_EQ(ValueOf(PointsOf(s), kTput), 3);
  EXPECT_EQ(checkin::Get(kSampleMetricsName), "OK");

  // Events after the last tick are not lost when the input closes.
  t.Events(2);
  // The last batch is stamped with the clock's own second: kStart + 0.4 s gives 1700000000.
  t.clock.Advance(milliseconds(400));
  t.fanOut.Close();
  t.thread.join();
  s = t.Batch();
  EXPECT_EQ(ValueOf(PointsOf(s), kTput), 2);
  // This total counts all 5 events, the 3 before the tick and the 2 after it, while tput counts
  // only the 2 since the tick.
  EXPECT_EQ(ValueOf(PointsOf(s), "agents.qx_cassa_query.queries.tput"), 5);
  EXPECT_EQ(s.Timestamp, 1700000000u) << "stamped with the clock's second";
  EXPECT_EQ(t.stats.len(), 0u);
}

TEST(SampleMetrics, NoLastBatchWhenNothingWasCountedSinceTheTick) {
  Task t;
  t.Events(1);
  t.Second(kStart + seconds(1));
  t.Batch();
  t.fanOut.Close();
  t.thread.join();
  // Nothing was counted after the tick, so closing the input sends no batch.
  EXPECT_EQ(t.stats.len(), 0u);
}

TEST(SampleMetrics, MinuteTickEndsTheBatchesOfIdleFamilies) {
  Task t;
  t.Events(1);
  t.Second(kStart + seconds(1));
  t.Batch();
  t.Second(kStart + seconds(2));
  // An idle second still sends a batch, but with no tput point.
  EXPECT_EQ(ValueOf(PointsOf(t.Batch()), kTput), std::nullopt) << "an idle second: no family points, still a batch";
  // Minute 60 removes the family that was idle since the last batch, so the second tick at 61 has
  // nothing left to send.
  t.min.send(kStart + seconds(60));
  AwaitTaken(t.min);
  t.Second(kStart + seconds(61));
  t.sec.close();
  t.thread.join();
  EXPECT_EQ(t.stats.len(), 0u) << "no batch once the clean-up removed every family";
}

TEST(SampleMetrics, DryRunKeepsServingTicksAfterTheInputCloses) {
  Task t(/*dryRun=*/true);
  t.Second(kStart + seconds(1));
  // Under dry run a second tick sends a full batch of 16 points even without events.
  EXPECT_EQ(PointsOf(t.Batch()).size(), 16u) << "a batch without any event";
  t.Events(1);
  t.fanOut.Close();
  EXPECT_EQ(ValueOf(PointsOf(t.Batch()), kTput), 1) << "the last batch at the close";
  t.Second(kStart + seconds(2));
  EXPECT_EQ(PointsOf(t.Batch()).size(), 16u);
  t.sec.close();
  t.thread.join();
}

TEST(SampleMetrics, EndsWhenTheSecondTicksEnd) {
  Task t;
  t.Events(1);
  t.sec.close();
  t.thread.join();
  // Closing sec ends the task without closing the fan-out's end channel.
  EXPECT_FALSE(t.fanOut.Ended()->closed());
}

// The hub and the task's own minute ticker may touch their clock for a
// moment after a test ends, so each test's clock lives for the whole process.
rt::ManualClock& LastingClock() {
  // The vector is never freed, so every clock outlives the thread that uses it.
  static auto* clocks = new std::vector<std::unique_ptr<rt::ManualClock>>();
  // Starting 300 ms past kStart makes the hub first wait 700 ms to reach the whole second.
  clocks->push_back(std::make_unique<rt::ManualClock>(kStart + milliseconds(300)));
  return *clocks->back();
}

TEST(RunSampleMetrics, SubscribesChecksInAndLeavesCleanly) {
  checkin::ResetForTest();
  rt::ManualClock& clock = LastingClock();
  auto hub = polytick::New(seconds(1), seconds(1), clock);
  auto stats = std::make_shared<rt::Chan<telemetry::Sample>>(400);
  MetricsSettings settings;
  settings.hostID = 9;
  settings.clock = &clock;
  auto counts = std::make_shared<MetricsConsumer>(settings);
  FanOut fanOut;
  fanOut.AddConsumer(counts);
  std::thread task([&] { RunSampleMetrics(hub, counts, fanOut.Ended(), stats, settings); });

  while (fanOut.Ended()->waiting() == 0) std::this_thread::yield();  // waiting for the end and the ticks
  EXPECT_TRUE(hub->IsSubscribed(kSampleMetricsName));
  EXPECT_EQ(checkin::Get(kSampleMetricsName), "Started");
  std::vector<query::QueryEventPtr> batch{testutil::Share(FakeEvent{})};
  fanOut.Deliver(batch, true);
  clock.AwaitSleepers(2);             // the hub and the minute ticker
  clock.Advance(milliseconds(700));   // the hub aligns to the whole second
  clock.AwaitSleepers(2);
  // That second tick lands on kStart + 2 s, so the batch is stamped 1700000002.
  clock.Advance(seconds(1));          // first tick
  auto s = stats->recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, 1700000002u);
  EXPECT_EQ(ValueOf(PointsOf(*s), kTput), 1);
  EXPECT_EQ(checkin::Get(kSampleMetricsName), "OK");

  fanOut.Close();
  task.join();
  EXPECT_FALSE(hub->IsSubscribed(kSampleMetricsName));
  // Closing the input ends the task, and taskScope records the exit and drops the hub
  // subscription.
  EXPECT_EQ(checkin::Get(kSampleMetricsName), "ExitedOK");
  hub->Stop();
  // After Stop, the finish channel closes without a value, because no subscriber is left.
  EXPECT_FALSE(hub->FinishCh()->recv()) << "nothing holds the hub open";
}

}  // namespace
}  // namespace qx::queryagent
