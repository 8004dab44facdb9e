/*
 * Starts the run loop's worker tasks from their TaskSpec entries and ends them stage by stage. Add
 * records an entry; Start or Go hands a copy of its spec to a plain or robust thread, where
 * runBody wraps the body in its tick subscription and check-in and the entry's done channel closes
 * once the body returns normally. Shutdown first arms a detached exit timer, then in each stage
 * calls the stage's stop hooks, stops the hub in kTicks, and then waits. waitingFor keeps a shared
 * record of the current wait so the timer's line can name it.
 */
#include "agents/snifferagent/task_table.h"

#include <utility>

#include "agents/snifferagent/go_robust.h"
#include "core/runtime/exit.h"
#include "core/runtime/fault.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::snifferagent {

namespace {

// Shutdown follows this array's order; a stage left out of it would never be stopped or waited
// for.
constexpr ShutdownStage kStages[] = {ShutdownStage::kCaptures,    ShutdownStage::kQueryEvents,
                                     ShutdownStage::kSamples,     ShutdownStage::kLoginEvents,
                                     ShutdownStage::kTicks,       ShutdownStage::kStats};

// One run of a task body with its subscription and check-in around it. The
// subscription is left however the body ends (a robust task's fault
// included), so a restart can subscribe under the same name again.
void runBody(const TaskSpec& spec, const polytick::TickerPtr& hub, checkin::Table* checkins) {
  // Leaves the subscription on every way out, including a fault thrown by the body or the check-in
  // below; the normal path resets sub itself, so the destructor then does nothing.
  struct Leave {
    polytick::SubscriberPtr sub;
    ~Leave() {
      if (sub) sub->Unsubscribe();
    }
  } leave;
  TaskEnv env;
  // The same subscription is handed to the body and held by Leave; dryTick only registers the
  // name.
  if (!spec.tick.empty()) env.tick = leave.sub = spec.dryTick ? hub->DrySubscribe(spec.tick) : hub->Subscribe(spec.tick);
  if (!spec.checkin.empty()) {
    // Thrown before the body runs; a subscription already taken is still left by Leave.
    if (checkins == nullptr) throw rt::Fault("task " + spec.name + " reports without a task table");
    if (spec.checkinHandle) {
      env.checkin = checkins->Start(spec.checkin);
    } else {
      checkins->Update(spec.checkin, checkin::kStarted, "");
    }
  }
  spec.body(env);
  if (leave.sub) {
    leave.sub->Unsubscribe();
    leave.sub.reset();
  }
  // Reached only when the body returns normally: after a fault nothing records Exited, and a
  // robust restart records Started again.
  if (!spec.checkin.empty()) {
    if (env.checkin) {
      env.checkin->Exit();
    } else {
      checkins->Update(spec.checkin, checkin::kExited, "");
    }
  }
}

const char* stageName(ShutdownStage s) {
  switch (s) {
    case ShutdownStage::kCaptures: return "captures";
    case ShutdownStage::kQueryEvents: return "query events";
    case ShutdownStage::kSamples: return "samples";
    case ShutdownStage::kLoginEvents: return "login events";
    case ShutdownStage::kTicks: return "ticks";
    case ShutdownStage::kStats: return "stats";
  }
  return "?";
}

}  // namespace

// Fills in the real clock and GoRobust with its default options when the caller left them empty.
TaskTable::TaskTable(Deps deps) : deps_(std::move(deps)) {
  if (deps_.clock == nullptr) deps_.clock = &rt::RealClock();
  if (!deps_.goRobust) deps_.goRobust = [](const std::string& name, std::function<void()> body) {
    GoRobust(name, std::move(body));
  };
}

void TaskTable::Add(TaskSpec spec) {
  auto e = std::make_unique<Entry>();
  e->spec = std::move(spec);
  // Unbuffered and only ever closed, never sent on, so a receive on it returns once the body has
  // ended.
  e->done = rt::MakeChan<rt::Unit>(0);
  entries_.push_back(std::move(e));
}

void TaskTable::Start() {
  for (auto& e : entries_) {
    // The started flag makes a second Start a no-op for entries already running.
    if (!e->started && enabled(e->spec)) start(*e);
  }
}

void TaskTable::Go(TaskSpec spec) {
  Add(std::move(spec));
  // The new entry is at the back; its unique_ptr keeps it in place even when entries_ grows later.
  Entry& e = *entries_.back();
  if (enabled(e.spec)) start(e);
}

bool TaskTable::enabled(const TaskSpec& spec) const {
  switch (spec.when) {
    case RunWhen::kAlways: return true;
    case RunWhen::kNotDryRun: return !deps_.dryRun;
    case RunWhen::kDryRunOnly: return deps_.dryRun;
  }
  // Reached only for a value outside RunWhen, which then never starts.
  return false;
}

void TaskTable::start(Entry& e) {
  e.started = true;
  {
    std::lock_guard lk(mu_);
    started_.push_back(e.spec.name);
  }
  // The task keeps its own copy of the entry's description: the table may
  // grow (and move its entries' storage) while tasks run.
  auto spec = std::make_shared<const TaskSpec>(e.spec);
  auto done = e.done;
  auto hub = deps_.hub;
  checkin::Table* checkins = deps_.checkins;
  // A fault throws past done->close, so done stays open across restarts and closes only after the
  // last, normal run.
  if (e.spec.kind == TaskKind::kRobust) {
    // The runner returns once the body returned normally: that run is the last.
    deps_.goRobust(e.spec.name, [spec, hub, checkins, done] {
      runBody(*spec, hub, checkins);
      done->close();
    });
  } else {
    rt::Go(e.spec.name, [spec, hub, checkins, done] {
      runBody(*spec, hub, checkins);
      done->close();
    });
  }
}

// The timer is never cancelled: after kExitTimerDelay (4 s) on the table's clock it logs what the
// shutdown waits for and exits with status 0, whether or not Shutdown has returned. It captures
// copies and the shared Waiting, not the table.
void TaskTable::armExitTimer() {
  rt::Go("ExitTimer", [hub = deps_.hub, clock = deps_.clock, program = deps_.program, version = deps_.version,
                       waiting = waiting_] {
    clock->SleepFor(kExitTimerDelay);
    rt::ArmExit(0);  // the line below may block
    std::vector<std::string> open;
    std::string task;
    {
      // A ticked task's subscription takes precedence over a task name.
      std::lock_guard lk(waiting->mu);
      if (!waiting->tick.empty()) {
        open.push_back(waiting->tick);
      } else {
        task = waiting->task;
      }
    }
    // Waiting for the hub (or between two waits): every subscription still
    // open holds it up.
    if (open.empty() && task.empty()) {
      for (const auto& [sub, n] : hub->DroppedDetails()) {
        if (sub != "ticker") open.push_back(sub);
      }
    }
    if (!task.empty()) {
      log::Printf("%s version %s exiting main. %s didn't exit.", program, version, task);
    } else {
      log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", program, version, open);
    }
    rt::Exit(0);
  });
}

// A ticked task is named by its subscription, any other by its name; null clears both, which the
// timer reads as waiting for the hub.
void TaskTable::waitingFor(const TaskSpec* spec) {
  std::lock_guard lk(waiting_->mu);
  waiting_->tick = spec != nullptr ? spec->tick : "";
  waiting_->task = spec != nullptr && spec->tick.empty() ? spec->name : "";
}

void TaskTable::Await(const std::string& name, bool tick, const std::function<void()>& wait) {
  TaskSpec spec;
  spec.name = name;
  // The temporary spec only names the wait; with tick set, e.g. "DigestQueue", the timer lists it
  // as a subscription.
  if (tick) spec.tick = name;
  waitingFor(&spec);
  wait();
  waitingFor(nullptr);
}

void TaskTable::Shutdown() {
  // Armed before the first wait, so that a task that never ends (a capture
  // that never started, a sender that cannot finish) cannot hold the process.
  armExitTimer();
  for (ShutdownStage stage : kStages) {
    log::Debugf("shutdown: %s", stageName(stage));
    std::vector<Entry*> inStage;
    for (auto& e : entries_) {
      // Entries never started, such as those skipped by dry-run, are neither stopped nor waited
      // for.
      if (e->started && e->spec.stage == stage) inStage.push_back(e.get());
    }
    for (Entry* e : inStage) {
      if (!e->spec.stop) continue;
      step("stop " + e->spec.name);
      waitingFor(&e->spec);
      e->spec.stop();
    }
    if (stage == ShutdownStage::kTicks) {
      // Cleared first so that a timer firing now lists every subscription still open instead of a
      // task.
      waitingFor(nullptr);
      step("hub stop");
      deps_.hub->Stop();
      deps_.hub->FinishCh()->recv();
      step("hub finished");
    }
    for (Entry* e : inStage) {
      // waitFor wins over the done channel; an entry with neither is left to end by itself.
      if (!e->spec.waitFor && !e->spec.wait) continue;
      waitingFor(&e->spec);
      if (e->spec.waitFor) {
        e->spec.waitFor();
      } else {
        e->done->recv();
      }
      // Recorded only once the wait returns, so Steps lists finished waits only.
      step("wait " + e->spec.name);
    }
  }
  waitingFor(nullptr);
}

void TaskTable::step(const std::string& text) {
  std::lock_guard lk(mu_);
  steps_.push_back(text);
}

std::vector<std::string> TaskTable::Started() const {
  std::lock_guard lk(mu_);
  return started_;
}

std::string TaskTable::WaitingFor() const {
  std::lock_guard lk(waiting_->mu);
  return waiting_->tick.empty() ? waiting_->task : waiting_->tick;
}

std::vector<std::string> TaskTable::Steps() const {
  std::lock_guard lk(mu_);
  return steps_;
}

}  // namespace qx::snifferagent
