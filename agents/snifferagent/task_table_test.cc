#include "agents/snifferagent/task_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/exit.h"
#include "core/runtime/fault.h"
#include "core/runtime/task.h"
#include "robustly/robustly.h"
#include "tests/support/log_capture.h"

namespace qx::snifferagent {
namespace {

using std::chrono::seconds;

// Clocks outlive the tests: an exit timer armed by a test may still sleep on
// its clock when the test ends.
rt::ManualClock& NewClock() { return *new rt::ManualClock(); }

TaskTable::Deps TestDeps(bool dryRun = false) {
  return {.hub = polytick::New(seconds(1), seconds(1), NewClock()),
          .dryRun = dryRun,
          .clock = &NewClock(),
          .program = "qx-cassa-query",
          .version = "1.0.0",
          .goRobust = {}};
}

// A task that drains `in` until it is closed.
TaskSpec Drain(const std::string& name, rt::ChanPtr<int> in, ShutdownStage stage, bool wait) {
  TaskSpec t;
  t.name = name;
  t.body = [in](TaskEnv&) {
    while (in->recv()) {
    }
  };
  t.stage = stage;
  t.stop = [in] { in->close(); };
  t.wait = wait;
  return t;
}

// A task driven by the hub's ticks: it ends when the hub stops.
TaskSpec Ticked(const std::string& name) {
  TaskSpec t;
  t.name = name;
  t.tick = name;
  t.body = [](TaskEnv& env) {
    while (env.tick->C().recv()) {
    }
  };
  return t;
}

TEST(TaskTable, ShutdownRunsTheStagesInOrderStopsBeforeWaits) {
  // Entries added out of stage order: the stages, not the table, order the
  // shutdown; within a stage the table's order holds.
  TaskTable tasks(TestDeps());
  auto stats = rt::MakeChan<int>(4);
  auto events = rt::MakeChan<int>(4);
  auto lru = rt::MakeChan<int>(4);
  auto logins = rt::MakeChan<int>(0);
  tasks.Add(Drain("Aggregator", stats, ShutdownStage::kStats, true));
  tasks.Add(Ticked("SampleMetrics"));
  tasks.Add(Drain("FanOut", events, ShutdownStage::kQueryEvents, true));
  tasks.Add(Drain("SnifferEvents", lru, ShutdownStage::kQueryEvents, false));
  tasks.Add(Drain("LoginEvents", logins, ShutdownStage::kLoginEvents, true));
  tasks.Start();
  EXPECT_EQ(tasks.Started(),
            (std::vector<std::string>{"Aggregator", "SampleMetrics", "FanOut", "SnifferEvents", "LoginEvents"}));
  ASSERT_TRUE(events->send(1));  // drained before the close ends the consumer
  tasks.Shutdown();
  EXPECT_EQ(tasks.Steps(), (std::vector<std::string>{"stop FanOut", "stop SnifferEvents", "wait FanOut",
                                                     "stop LoginEvents", "wait LoginEvents", "hub stop",
                                                     "hub finished", "stop Aggregator", "wait Aggregator"}));
  EXPECT_FALSE(stats->send(1)) << "stats is closed last";
}

TEST(TaskTable, DryRunDecidesWhichEntriesStart) {
  for (bool dry : {false, true}) {
    TaskTable tasks(TestDeps(dry));
    auto q = rt::MakeChan<int>(1);
    TaskSpec sender = Drain("SendToAggregator", q, ShutdownStage::kStats, true);
    sender.when = RunWhen::kNotDryRun;
    TaskSpec sink = Drain("StatsSink", q, ShutdownStage::kStats, true);
    sink.when = RunWhen::kDryRunOnly;
    tasks.Add(std::move(sender));
    tasks.Add(std::move(sink));
    tasks.Add(Drain("Always", rt::MakeChan<int>(0), ShutdownStage::kQueryEvents, true));
    tasks.Start();
    tasks.Start();  // a second call starts nothing twice
    EXPECT_EQ(tasks.Started(), (std::vector<std::string>{dry ? "StatsSink" : "SendToAggregator", "Always"}))
        << "dry-run " << dry;
    tasks.Shutdown();
    // Only started entries are stopped and waited for.
    const std::string consumer = dry ? "StatsSink" : "SendToAggregator";
    EXPECT_EQ(tasks.Steps(), (std::vector<std::string>{"stop Always", "wait Always", "hub stop", "hub finished",
                                                       "stop " + consumer, "wait " + consumer}));
  }
}

TEST(TaskTable, RobustTaskIsRestartedWithItsSubscriptionAndCheckin) {
  robustly::SetStackWriterForTest([](const std::string&) {});
  checkin::ResetForTest();
  TaskTable::Deps deps = TestDeps();
  polytick::TickerPtr hub = deps.hub;
  TaskTable tasks(std::move(deps));
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto statuses = std::make_shared<std::vector<std::string>>();
  auto third = rt::MakeChan<rt::Unit>(0);
  TaskSpec t;
  t.name = "TrackSamplesDigests";
  t.kind = TaskKind::kRobust;
  t.checkin = "TrackSamplesDigests";
  t.tick = "TrackSamplesDigests";
  t.body = [runs, statuses, hub, third](TaskEnv& env) {
    // Only this task touches statuses until the run loop has waited for it.
    statuses->push_back(checkin::Get("TrackSamplesDigests"));
    ASSERT_NE(env.tick, nullptr);
    EXPECT_TRUE(hub->IsSubscribed("TrackSamplesDigests"));
    if (++*runs < 3) throw rt::Fault("boom");
    third->close();
    // A ticked task ends when the hub stops: its tick queue closes.
    while (env.tick->C().recv()) {
    }
  };
  t.stage = ShutdownStage::kStats;
  t.wait = true;
  tasks.Add(std::move(t));
  tasks.Start();
  // Shut down only once the third run holds its subscription, so the hub's
  // stop must end it (the hub finishes only when every subscriber has left).
  third->recv();
  tasks.Shutdown();
  EXPECT_EQ(runs->load(), 3);
  EXPECT_EQ(*statuses, (std::vector<std::string>{"Started", "Started", "Started"}));
  EXPECT_EQ(checkin::Get("TrackSamplesDigests"), "ExitedOK");
  EXPECT_FALSE(hub->IsSubscribed("TrackSamplesDigests")) << "the subscription is left when the body returns";
}

TEST(TaskTable, CheckinHandleIsGivenToTheBodyAndExitedAfterIt) {
  checkin::ResetForTest();
  TaskTable tasks(TestDeps());
  auto seen = std::make_shared<std::string>();
  TaskSpec t;
  t.name = "GetApiTraffic";
  t.kind = TaskKind::kRobust;
  t.checkin = "GetApiTraffic";
  t.checkinHandle = true;
  t.body = [seen](TaskEnv& env) {
    ASSERT_NE(env.checkin, nullptr);
    env.checkin->Warn("ev-1");
    *seen = env.checkin->Get();
  };
  t.stage = ShutdownStage::kStats;
  t.wait = true;
  tasks.Add(std::move(t));
  tasks.Start();
  tasks.Shutdown();
  EXPECT_EQ(*seen, "Warn");
  EXPECT_EQ(checkin::Get("GetApiTraffic"), "ExitedWarn");
}

// A capture task whose capture never ends cannot hold the process: the exit
// timer, armed before the shutdown waits for it, names its subscription and
// ends the process with status 0 after four seconds.
TEST(TaskTable, CaptureThatNeverEndsIsBoundedByTheExitTimer) {
  testsupport::LogCapture logs(log::INFO);
  auto status = std::make_shared<std::atomic<int>>(-1);
  rt::SetExitFuncForTest([status](int s) { *status = s; });
  TaskTable::Deps deps = TestDeps();
  rt::ManualClock& clock = static_cast<rt::ManualClock&>(*deps.clock);
  polytick::TickerPtr hub = deps.hub;
  // Left to the parked threads: the shutdown below never returns.
  auto* tasks = new TaskTable(std::move(deps));
  auto never = rt::MakeChan<rt::Unit>(0);
  TaskSpec capture;
  capture.name = "capture";
  capture.tick = "sniffer.Run.eth1";
  capture.dryTick = true;
  capture.body = [never](TaskEnv&) { never->recv(); };
  capture.stage = ShutdownStage::kCaptures;
  capture.waitFor = [never] { never->recv(); };
  tasks->Go(std::move(capture));
  // The task subscribes on its own thread; the timer names what is still
  // subscribed when it fires.
  while (!hub->IsSubscribed("sniffer.Run.eth1")) std::this_thread::yield();
  auto shutdownReturned = std::make_shared<std::atomic<bool>>(false);
  rt::Go("shutdown", [tasks, shutdownReturned] {
    tasks->Shutdown();
    *shutdownReturned = true;
  });
  clock.AwaitSleepers(1);  // the exit timer
  clock.Advance(kExitTimerDelay - std::chrono::milliseconds(1));
  EXPECT_EQ(status->load(), -1) << "not before four seconds";
  clock.Advance(std::chrono::milliseconds(1));
  while (rt::ExitCallsParkedForTest() < 1) std::this_thread::yield();
  EXPECT_EQ(status->load(), 0);
  EXPECT_FALSE(shutdownReturned->load());
  EXPECT_TRUE(logs.HasLine("INFO", "qx-cassa-query version 1.0.0 exiting main. Some tickers didn't exit: "
                                   "[sniffer.Run.eth1]"))
      << ::testing::PrintToString(logs.Lines());
}

// With every subscription gone, the timer blames the aggregator sender, the
// one task the shutdown waits for after the hub.
TEST(TaskTable, ExitTimerBlamesTheAggregatorWhenNoSubscriptionIsOpen) {
  testsupport::LogCapture logs(log::INFO);
  auto status = std::make_shared<std::atomic<int>>(-1);
  rt::SetExitFuncForTest([status](int s) { *status = s; });
  TaskTable::Deps deps = TestDeps();
  rt::ManualClock& clock = static_cast<rt::ManualClock&>(*deps.clock);
  auto* tasks = new TaskTable(std::move(deps));
  auto stats = rt::MakeChan<int>(1);
  TaskSpec sender;
  sender.name = "SendToAggregator";
  sender.body = [](TaskEnv&) { rt::MakeChan<int>(0)->recv(); };  // never accepts
  sender.stage = ShutdownStage::kStats;
  sender.stop = [stats] { stats->close(); };
  sender.wait = true;
  tasks->Add(std::move(sender));
  tasks->Start();
  rt::Go("shutdown", [tasks] { tasks->Shutdown(); });
  clock.AwaitSleepers(1);
  while (tasks->Steps().size() < 3) std::this_thread::yield();  // at the wait for the sender
  clock.Advance(kExitTimerDelay);
  while (rt::ExitCallsParkedForTest() < 1) std::this_thread::yield();
  EXPECT_EQ(status->load(), 0);
  EXPECT_TRUE(logs.HasLine("INFO", "qx-cassa-query version 1.0.0 exiting main. SendToAggregator didn't exit."))
      << ::testing::PrintToString(logs.Lines());
}

}  // namespace
}  // namespace qx::snifferagent
