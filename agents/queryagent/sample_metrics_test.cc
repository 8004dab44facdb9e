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

const rt::WallTime kStart = rt::WallTime(seconds(1700000000));
const char* const kTput = "host.totals.queries.tput";

template <class T>
void AwaitTaken(rt::Chan<T>& ch) {
  while (ch.len() > 0) std::this_thread::yield();
}

// The metrics task on a thread of its own, fed and read through its queues.
struct Task {
  rt::ManualClock clock{kStart};
  MetricsSettings settings;
  query::QueryEventChan inbound{64};
  rt::Chan<telemetry::Sample> stats{400};
  rt::Chan<rt::WallTime> sec{1}, min{1};
  checkin::Table checkins;
  checkin::StatePtr state;
  std::thread thread;

  explicit Task(bool dryRun = false) {
    settings.hostID = 7;
    settings.dryRun = dryRun;
    settings.clock = &clock;
    state = checkins.Start(kSampleMetricsName);
    thread = std::thread([this] { SampleMetrics(inbound, stats, sec, min, settings, state.get()); });
  }
  ~Task() {
    sec.close();
    inbound.close();
    if (thread.joinable()) thread.join();
  }
  // Queues events and waits until the task has taken them: it counts what it
  // took before it looks at the next tick.
  void Events(int n) {
    for (int i = 0; i < n; ++i) inbound.send(testutil::Share(FakeEvent{}));
    AwaitTaken(inbound);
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
  EXPECT_EQ(t.checkins.Get(kSampleMetricsName), "OK");

  // Events after the last tick are not lost when the input closes.
  t.Events(2);
  t.clock.Advance(milliseconds(400));
  t.inbound.close();
  t.thread.join();
  s = t.Batch();
  EXPECT_EQ(ValueOf(PointsOf(s), kTput), 2);
  EXPECT_EQ(ValueOf(PointsOf(s), "agents.qx_cassa_query.queries.tput"), 5);
  EXPECT_EQ(s.Timestamp, 1700000000u) << "stamped with the clock's second";
  EXPECT_EQ(t.stats.len(), 0u);
}

TEST(SampleMetrics, NoLastBatchWhenNothingWasCountedSinceTheTick) {
  Task t;
  t.Events(1);
  t.Second(kStart + seconds(1));
  t.Batch();
  t.inbound.close();
  t.thread.join();
  EXPECT_EQ(t.stats.len(), 0u);
}

TEST(SampleMetrics, MinuteTickEndsTheBatchesOfIdleFamilies) {
  Task t;
  t.Events(1);
  t.Second(kStart + seconds(1));
  t.Batch();
  t.Second(kStart + seconds(2));
  EXPECT_EQ(ValueOf(PointsOf(t.Batch()), kTput), std::nullopt) << "an idle second: no family points, still a batch";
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
  EXPECT_EQ(PointsOf(t.Batch()).size(), 16u) << "a batch without any event";
  t.Events(1);
  t.inbound.close();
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
  EXPECT_FALSE(t.inbound.closed());
}

// The hub and the task's own minute ticker may touch their clock for a
// moment after a test ends, so each test's clock lives for the whole process.
rt::ManualClock& LastingClock() {
  static auto* clocks = new std::vector<std::unique_ptr<rt::ManualClock>>();
  clocks->push_back(std::make_unique<rt::ManualClock>(kStart + milliseconds(300)));
  return *clocks->back();
}

TEST(RunSampleMetrics, SubscribesChecksInAndLeavesCleanly) {
  checkin::Table checkins;
  rt::ManualClock& clock = LastingClock();
  auto hub = polytick::New(seconds(1), seconds(1), clock);
  auto inbound = std::make_shared<query::QueryEventChan>(64);
  auto stats = std::make_shared<rt::Chan<telemetry::Sample>>(400);
  MetricsSettings settings;
  settings.hostID = 9;
  settings.clock = &clock;
  std::thread task([&] { RunSampleMetrics(hub, inbound, stats, settings, checkins); });

  while (inbound->waiting() == 0) std::this_thread::yield();  // waiting for events and ticks
  EXPECT_TRUE(hub->IsSubscribed(kSampleMetricsName));
  EXPECT_EQ(checkins.Get(kSampleMetricsName), "Started");
  inbound->send(testutil::Share(FakeEvent{}));
  AwaitTaken(*inbound);
  clock.AwaitSleepers(2);             // the hub and the minute ticker
  clock.Advance(milliseconds(700));   // the hub aligns to the whole second
  clock.AwaitSleepers(2);
  clock.Advance(seconds(1));          // first tick
  auto s = stats->recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, 1700000002u);
  EXPECT_EQ(ValueOf(PointsOf(*s), kTput), 1);
  EXPECT_EQ(checkins.Get(kSampleMetricsName), "OK");

  inbound->close();
  task.join();
  EXPECT_FALSE(hub->IsSubscribed(kSampleMetricsName));
  EXPECT_EQ(checkins.Get(kSampleMetricsName), "ExitedOK");
  hub->Stop();
  EXPECT_FALSE(hub->FinishCh()->recv()) << "nothing holds the hub open";
}

}  // namespace
}  // namespace qx::queryagent
