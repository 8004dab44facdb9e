// The run loop's worker tasks as one table: each entry says once how a task
// is started (plain or robust, under which check-in name and tick-hub
// subscription, whether dry-run skips it) and how the shutdown ends it (the
// stage, what asks it to stop, whether the run loop waits for it).
//
// Adding a task is one entry (worker_tasks.h makes the run loop's, which
// RunSnifferAgent adds in start order):
//
//   tasks.Add({.name = "SampleMetrics",
//              .kind = TaskKind::kRobust,
//              .checkin = "SampleMetrics",
//              .tick = "SampleMetrics",
//              .body = [=](TaskEnv& env) { queryagent::SampleMetrics(out0, stats, env.tick->C(), ...); }});
//
// An entry whose start depends on a setting other than dry-run (the CSV-log
// flusher when query-log opened, the profiler when profiling is set, the
// sample sink when sampling is on) is simply added only when it holds; tasks
// made while capturing (a device's capture, its packet statistics) are added
// with Go, which starts them at once.
//
// A robust task runs under GoRobust and is restarted after a fault; its
// check-in entry reads "Started" at every (re)start and "Exited" when the
// body returns (with checkinHandle the body gets the checkin::State handle
// instead, and Exit is called for it). A tick subscription is made before
// each run of the body and left when the body ends, normally or by a fault;
// the body reads its ticks from env.tick->C(). A task whose queue the hub's
// stop ends needs no shutdown fields: the kTicks stage waits for the hub,
// which finishes only when every subscriber has left.
//
// Shutdown: once the capture on the run loop's thread has ended, Shutdown
// arms the exit timer and then runs the stages in their order. In each stage
// it first calls every `stop` of the stage's tasks (closing a queue twice is
// harmless), in table order, then waits for them, in table order: for
// `waitFor` when given (a completion signal the body sends), else for the
// body to return when `wait` is set. Every wait is bounded by the exit timer,
// whose line names what the shutdown was waiting for when it fired: the
// tick subscriptions still open while it waits for the hub, the subscription
// of a ticked task it waits for ("Some tickers didn't exit: [DigestQueue]"),
// or the name of another task ("SendToAggregator didn't exit.").
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"

namespace qx::snifferagent {

enum class TaskKind {
  kPlain,   // a fault ends the process
  kRobust,  // restarted after a fault (GoRobust)
};

enum class RunWhen {
  kAlways,
  kNotDryRun,   // skipped under dry-run
  kDryRunOnly,  // only under dry-run (the sinks that stand in for senders)
};

// The shutdown stages, in the order they run.
enum class ShutdownStage {
  kCaptures,     // the capture tasks of the other devices end (their capture stopped with this one)
  kQueryEvents,  // close the query-event, watchdog-quit and connection-event queues; wait for SampleStats
  kSamples,      // close droppedSamples, samples and the companion link's exit request; wait for the sample consumer
  kLoginEvents,  // close the login-event queue; wait for its task
  kTicks,        // the hub stops, tick queues end; wait for the hub to finish
  kStats,        // close stats; wait for the aggregator sender, then the start-up requests to the API
};

// What the run loop hands a task body.
struct TaskEnv {
  polytick::SubscriberPtr tick{};  // the subscription named by TaskSpec::tick, or null
  checkin::StatePtr checkin{};     // with TaskSpec::checkinHandle, the check-in handle, or null
};

struct TaskSpec {
  std::string name{};  // the task's name (threads, logs)
  TaskKind kind = TaskKind::kPlain;
  RunWhen when = RunWhen::kAlways;
  std::string checkin{};         // check-in task name; empty: none
  bool checkinHandle = false;  // hand the body a checkin::State (Table::Start) instead of recording around it
  std::string tick{};            // tick-hub subscription name; empty: none
  bool dryTick = false;        // the subscription only registers the name (no ticks)
  std::function<void(TaskEnv&)> body{};

  ShutdownStage stage = ShutdownStage::kTicks;
  std::function<void()> stop{};     // asks the task to end (closes its input); none: ended otherwise
  bool wait = false;              // wait for the body to return
  std::function<void()> waitFor{};  // wait for this instead (a completion signal); implies waiting
};

// Starts robust bodies; GoRobust by default.
using RobustStarter = std::function<void(const std::string& name, std::function<void()> body)>;

class TaskTable {
 public:
  struct Deps {
    polytick::TickerPtr hub{};
    bool dryRun = false;
    rt::Clock* clock = nullptr;  // the exit timer's clock; the real one when null
    // Where the entries with a check-in name record their status; it must
    // outlive every task (needed only when some entry has a check-in name).
    checkin::Table* checkins = nullptr;
    // The exit timer's texts: "<program> version <version> exiting main. ...".
    std::string program{};
    std::string version{};
    RobustStarter goRobust{};  // GoRobust when empty
  };

  explicit TaskTable(Deps deps);
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  // Adds an entry; Start starts it with the others.
  void Add(TaskSpec spec);
  // Starts every added entry that is not started yet and whose `when` holds,
  // in table order.
  void Start();
  // Adds an entry and starts it at once (tasks made while capturing).
  void Go(TaskSpec spec);

  // Arms the exit timer, then ends the tasks stage by stage (see above).
  // Returns when every stage is done; the exit timer ends the process first
  // if that takes longer than kExitTimerDelay.
  void Shutdown();
  // After Shutdown: runs a wait of the run loop's own (the profiler, the
  // query log's last flush) under the exit timer, which names `name` (a task
  // or a tick subscription, as `tick` says) if it fires meanwhile.
  void Await(const std::string& name, bool tick, const std::function<void()>& wait);

  // Names of the started tasks, in start order; the shutdown steps run so
  // far ("stop <task>", "wait <task>", "hub stop", "hub finished"). For tests
  // and the debug log.
  std::vector<std::string> Started() const;
  std::vector<std::string> Steps() const;
  // What the shutdown waits for now: a ticked task's subscription, another
  // task's name, or "" (the hub's finish, or nothing). For tests.
  std::string WaitingFor() const;

 private:
  struct Entry {
    TaskSpec spec;
    bool started = false;
    rt::ChanPtr<rt::Unit> done;  // closed when the body has returned for good
  };

  // What the shutdown waits for at the moment, for the exit timer's line;
  // neither: the hub's finish, which every subscription still open holds up.
  struct Waiting {
    std::mutex mu;
    std::string tick;  // a ticked task: its subscription
    std::string task;  // another task: its name
  };

  bool enabled(const TaskSpec& spec) const;
  void start(Entry& e);
  void armExitTimer();
  void step(const std::string& text);
  void waitingFor(const TaskSpec* spec);

  Deps deps_;
  std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
  std::vector<std::unique_ptr<Entry>> entries_;  // only the run loop's thread changes the table
  mutable std::mutex mu_;                        // guards started_ and steps_
  std::vector<std::string> started_;
  std::vector<std::string> steps_;
};

// How long the shutdown may take before the exit timer ends the process.
inline constexpr rt::Duration kExitTimerDelay = std::chrono::seconds(4);

}  // namespace qx::snifferagent
