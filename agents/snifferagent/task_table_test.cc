#include "agents/snifferagent/task_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/snifferagent/go_robust.h"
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
// The same for task tables: a task may still record after its test. They
// stay reachable, so that the leak checker does not count them.
checkin::Table& NewTaskTable() {
  static auto* tables = new std::deque<checkin::Table>();
  return tables->emplace_back();
}

TaskTable::Deps TestDeps(bool dryRun = false) {
  return {.hub = polytick::New(seconds(1), seconds(1), NewClock()),
          .dryRun = dryRun,
          .clock = &NewClock(),
          .checkins = &NewTaskTable(),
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
  TaskTable::Deps deps = TestDeps();
  checkin::Table& checkins = *deps.checkins;
  deps.goRobust = [](const std::string& name, std::function<void()> body) {
    robustly::RunOptions quiet = Settings.robustly_options;
    quiet.Output = [](const std::string&) {};
    GoRobust(name, std::move(body), quiet);
  };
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
  t.body = [runs, statuses, hub, third, &checkins](TaskEnv& env) {
    // Only this task touches statuses until the run loop has waited for it.
    statuses->push_back(checkins.Get("TrackSamplesDigests"));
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
  EXPECT_EQ(checkins.Get("TrackSamplesDigests"), "ExitedOK");
  EXPECT_FALSE(hub->IsSubscribed("TrackSamplesDigests")) << "the subscription is left when the body returns";
}

TEST(TaskTable, CheckinHandleIsGivenToTheBodyAndExitedAfterIt) {
  TaskTable::Deps deps = TestDeps();
  checkin::Table& checkins = *deps.checkins;
  TaskTable tasks(std::move(deps));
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
  EXPECT_EQ(checkins.Get("GetApiTraffic"), "ExitedWarn");
}

// A ticked task that never ends, whatever its ticks do.
TaskSpec Stuck(const std::string& name, const std::string& tick, ShutdownStage stage, rt::ChanPtr<rt::Unit> never) {
  TaskSpec t;
  t.name = name;
  t.tick = tick;
  t.body = [never](TaskEnv&) { never->recv(); };
  t.stage = stage;
  t.waitFor = [never] { never->recv(); };
  return t;
}

struct ExitTimerCase {
  const char* name;
  // Adds the tasks; returns the names of the subscriptions that must be in
  // place before the shutdown starts.
  std::function<std::vector<std::string>(TaskTable&, rt::ChanPtr<rt::Unit> never)> add;
  bool profilerHangs;  // the run loop's own wait for the profiler, after the stages
  // When the shutdown has come to rest: what it waits for, and (the hub's
  // finish) the subscriptions that must have gone first.
  const char* waiting;
  std::vector<std::string> gone;
  const char* line;
};

// A shutdown that does not finish is ended by the exit timer after four
// seconds, with status 0; its line names what the shutdown was waiting for,
// not every task that still ran at that moment.
TEST(TaskTable, ExitTimerNamesWhatTheShutdownWaitsFor) {
  const ExitTimerCase cases[] = {
      {"a capture that never ends",
       [](TaskTable& t, rt::ChanPtr<rt::Unit> never) {
         TaskSpec capture = Stuck("capture", "sniffer.Run.eth1", ShutdownStage::kCaptures, never);
         capture.dryTick = true;
         t.Go(std::move(capture));
         t.Go(Ticked("SampleMetrics"));
         return std::vector<std::string>{"sniffer.Run.eth1", "SampleMetrics"};
       },
       false, "sniffer.Run.eth1", {}, "Some tickers didn't exit: [sniffer.Run.eth1]"},
      {"a digest queue that never sends its last digests",
       [](TaskTable& t, rt::ChanPtr<rt::Unit> never) {
         t.Go(Stuck("SampleStats", "DigestQueue", ShutdownStage::kQueryEvents, never));
         t.Go(Ticked("SampleMetrics"));
         t.Go(Ticked("SendLoop"));
         return std::vector<std::string>{"DigestQueue", "SampleMetrics", "SendLoop"};
       },
       false, "DigestQueue", {}, "Some tickers didn't exit: [DigestQueue]"},
      {"a ticked task that ignores the hub's stop",
       [](TaskTable& t, rt::ChanPtr<rt::Unit> never) {
         TaskSpec deaf = Stuck("TrackSamplesDigests", "TrackSamplesDigests", ShutdownStage::kTicks, never);
         deaf.waitFor = nullptr;  // only the hub waits for it
         t.Go(std::move(deaf));
         t.Go(Ticked("SampleMetrics"));
         return std::vector<std::string>{"TrackSamplesDigests", "SampleMetrics"};
       },
       false, "", {"SampleMetrics"}, "Some tickers didn't exit: [TrackSamplesDigests]"},
      {"an aggregator that never accepts",
       [](TaskTable& t, rt::ChanPtr<rt::Unit> never) {
         t.Go(Stuck("SendToAggregator", "", ShutdownStage::kStats, never));
         return std::vector<std::string>{};
       },
       false, "SendToAggregator", {}, "SendToAggregator didn't exit."},
      {"a profile upload that hangs",
       [](TaskTable& t, rt::ChanPtr<rt::Unit>) {
         t.Go(Ticked("SampleMetrics"));
         return std::vector<std::string>{"SampleMetrics"};
       },
       true, "profiler", {}, "profiler didn't exit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs(log::INFO);
    auto status = std::make_shared<std::atomic<int>>(-1);
    rt::SetExitFuncForTest([status](int s) { *status = s; });
    TaskTable::Deps deps = TestDeps();
    rt::ManualClock& clock = static_cast<rt::ManualClock&>(*deps.clock);
    polytick::TickerPtr hub = deps.hub;
    // Left to the parked threads: the shutdown below never returns.
    auto* tasks = new TaskTable(std::move(deps));
    auto never = rt::MakeChan<rt::Unit>(0);
    for (const auto& sub : c.add(*tasks, never)) {
      while (!hub->IsSubscribed(sub)) std::this_thread::yield();  // each task subscribes on its own thread
    }
    auto shutdownReturned = std::make_shared<std::atomic<bool>>(false);
    rt::Go("shutdown", [tasks, shutdownReturned, never, profiler = c.profilerHangs] {
      tasks->Shutdown();
      if (profiler) tasks->Await("profiler", false, [never] { never->recv(); });
      *shutdownReturned = true;
    });
    clock.AwaitSleepers(1);  // the exit timer
    auto atRest = [&] {
      if (tasks->WaitingFor() != c.waiting) return false;
      const std::vector<std::string> steps = tasks->Steps();
      if (*c.waiting == '\0' && (steps.empty() || steps.back() != "hub stop")) return false;
      for (const auto& sub : c.gone) {
        if (hub->IsSubscribed(sub)) return false;
      }
      return true;
    };
    while (!atRest()) std::this_thread::yield();
    clock.Advance(kExitTimerDelay - std::chrono::milliseconds(1));
    EXPECT_EQ(status->load(), -1) << "not before four seconds";
    clock.Advance(std::chrono::milliseconds(1));
    while (rt::ExitCallsParkedForTest() < 1) std::this_thread::yield();
    EXPECT_EQ(status->load(), 0);
    EXPECT_FALSE(shutdownReturned->load());
    EXPECT_TRUE(logs.HasLine("INFO", std::string("qx-cassa-query version 1.0.0 exiting main. ") + c.line))
        << ::testing::PrintToString(logs.Lines());
    EXPECT_EQ(logs.Count("exiting main."), 1);
  }
}

}  // namespace
}  // namespace qx::snifferagent
