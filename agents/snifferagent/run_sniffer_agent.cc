#include "agents/snifferagent/run_sniffer_agent.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "agents/checkin/send.h"
#include "agents/common/fatal.h"
#include "agents/options/supervisor_options.h"
#include "agents/prof/prof.h"
#include "agents/queryagent/query_log.h"
#include "agents/signals/shutdown_signals.h"
#include "agents/snifferagent/agent_options.h"
#include "agents/snifferagent/capture_tasks.h"
#include "agents/snifferagent/settings.h"
#include "agents/snifferagent/task_settings.h"
#include "agents/snifferagent/task_table.h"
#include "agents/snifferagent/worker_tasks.h"
#include "agents/sys/locking/locking.h"
#include "api-client/api_client.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/exit.h"
#include "core/runtime/fault.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::snifferagent {

std::shared_ptr<queryagent::FanOut> QueryEvents = std::make_shared<queryagent::FanOut>();
std::function<counters::Snapshot()> HandlerCounters;
size_t StatsQueueSize = kStatsQueueSize;

namespace {

RunContext runContext() {
  RunContext run;
  // The clock of the run loop's waits: the 60 s wait when no device
  // matches, the forced exit of device tasks, the shutdown's exit timer.
  run.clock = &rt::RealClock();
  run.name = Config.Name;
  run.version = Config.Version.String();
  run.host = Options.host_id;
  run.dryRun = Options.dry_run;
  run.client = apiClient;
  rt::Check(run.client != nullptr, "RunSnifferAgent before ConfigInit made the API client");
  return run;
}

// Single instance: one agent per host id, unless a supervisor manages
// instances itself. A lock file that cannot be taken for another reason
// than another process holding it (a planted link, a FIFO) is named with
// what was found, in the log as well, instead of passing for another instance.
void lockSingleInstance(const RunContext& run) {
  if (options::IsSupervisorChild()) return;
  rt::Error err = locking::LockProcess(Options.lock_dir, gofmt::Sprintf("%s_%d", run.name, run.host));
  if (!err) return;
  if (err != locking::ErrHeld()) common::Fatalln(5, "cannot take the single-instance lock:", err.String());
  static const char kMsg[] = "another instance appears to be running\n";
  rt::ArmExit(5);  // standard error may block
  (void)!::write(2, kMsg, sizeof kMsg - 1);
  rt::Exit(5);
}

// SIGHUP, SIGINT and SIGTERM are taken here from now on: the shutdown event
// goes to the API and the process ends with status 0, without the ordered
// shutdown. (Until the task is ready they end the process at once.) Threads
// started from here on block them, so that the signal task alone is
// interrupted by them.
void takeStandardSignals(const RunContext& run) {
  auto ready = rt::MakeChan<rt::Unit>(0);
  rt::Go("signals", [client = run.client, host = run.host, name = run.name, version = run.version, ready] {
    signals::HandleStandardSignals(client, host, name, version, rt::RealClock(), [ready] { ready->close(); });
  });
  ready->recv();
  (void)signals::BlockStandardSignals();
}

// The CSV query log, when query-log names one: its rows are written by the
// sampling loop, flushed once a second by the CsvWriter task and on the way
// out of an exit (signal, watchdog, fatal error).
std::shared_ptr<queryagent::QueryLog> openQueryLog() {
  if (Options.query_log.empty()) return nullptr;
  return queryagent::OpenCsvWriter(Options.query_log, Options.query_log_buffer_size);
}

// The profiler uploads until the shutdown stops it (quit) or an error ends
// it; done closes when it has returned. Both are null without profiling.
struct Profiler {
  rt::ChanPtr<rt::Unit> quit, done;
};

Profiler startProfiler(const RunContext& run) {
  Profiler p;
  if (Options.profiling.empty()) return p;
  p.quit = rt::MakeChan<rt::Unit>(0);
  p.done = rt::MakeChan<rt::Unit>(0);
  rt::Go("profiler", [client = run.client, host = run.host, name = run.name, profiling = Options.profiling,
                      quit = p.quit, done = p.done] {
    prof::ProfileOptions o;
    o.quit = quit;
    if (rt::Error err = prof::Profile(client, host, name, profiling, o)) log::Println(err.String());
    done->close();
  });
  return p;
}

// The workers, in start order; dry-run leaves out the entries marked so.
void addWorkerTasks(TaskTable& tasks, const RunQueues& q, RunContext& run, const polytick::TickerPtr& hub,
                    const std::shared_ptr<queryagent::QueryLog>& queryLog,
                    const queryagent::SelfTelemetrySettings& selfTelemetry, StartupRequests startup) {
  if (queryLog) tasks.Add(csvWriterTask(queryLog));
  if (q.samples && run.dryRun) tasks.Add(sampleSinkTask(q));
  if (!run.dryRun) tasks.Add(companionLinkTask(q, run));
  tasks.Add(sendLoopTask(q, run));
  tasks.Add(apiTrafficTask(q, run));
  tasks.Add(sampleMetricsTask(q, run, hub));
  tasks.Add(trackSamplesDigestsTask(q, selfTelemetry));
  tasks.Add(sampleStatsTask(q, run, queryLog));
  tasks.Add(snifferEventsTask(q, selfTelemetry));
  tasks.Add(loginEventsTask(q, selfTelemetry));
  tasks.Add(sampleLossesTask(q, selfTelemetry));
  tasks.Add(statsSinkTask(q));
  tasks.Add(sendToAggregatorTask(q, run));
  tasks.Add(startupRequestsTask(q, run, std::move(startup)));
}

// Every capture task has ended and every connection task has been waited
// for before the fan-out closes, so nothing hands over an event after the
// close. The profiler is asked to stop first and waited for last (the exit
// timer bounds an upload that hangs).
void endInOrder(TaskTable& tasks, const Profiler& profiler, const RunContext& run,
                const std::shared_ptr<queryagent::QueryLog>& queryLog,
                const queryagent::SelfTelemetrySettings& selfTelemetry) {
  if (profiler.quit) profiler.quit->close();
  tasks.Shutdown();
  if (profiler.done) tasks.Await("profiler", false, [done = profiler.done] { done->recv(); });
  // Every count is final now, the aggregator's drops included.
  selfTelemetry.losses->LogTotals();
  log::Printf("%s version %s exiting main", run.name, run.version);
  // Rows that reached the log after the flusher's last tick are written here.
  if (queryLog) tasks.Await(queryagent::kCsvWriterName, false, [queryLog] { queryLog->Close(); });
}

}  // namespace

void RunSnifferAgent(const std::string& buildStamp, bool measureConnectionLatency,
                     sniffer::TcpConnectionHandlerFactory handlerFactory) {
  (void)measureConnectionLatency;  // never measured by this agent
  RunContext run = runContext();
  rt::Clock& clock = *run.clock;

  requireCaptureDevice();
  lockSingleInstance(run);
  polytick::TickerPtr hub = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1), clock);
  log::Printf("%s", startupLine());
  takeStandardSignals(run);

  // The CSV query log closes when this function returns.
  const std::shared_ptr<queryagent::QueryLog> queryLog = openQueryLog();
  const Profiler profiler = startProfiler(run);
  // The task table and its check-ins outlive this function: tasks still
  // running while the process ends may record into them.
  run.checkins = new checkin::Table();
  run.checkin = new checkin::Sender(*run.checkins, run.name, run.version, buildStamp, run.client);

  // The start-up requests go out from a task of their own (below), beside
  // the capture; what else talks to the API waits for them, so that the
  // API sees them first.
  StartupRequests startup = takeStartupRequests(run);
  const RunQueues q = makeRunQueues(run);
  queryagent::SelfTelemetrySettings selfTelemetry = selfTelemetrySettings(clock);
  selfTelemetry.losses = lossLedger(q, clock);

  TaskTable tasks({.hub = hub,
                   .dryRun = run.dryRun,
                   .clock = &clock,
                   .checkins = run.checkins,
                   .program = run.name,
                   .version = run.version});
  addWorkerTasks(tasks, q, run, hub, queryLog, selfTelemetry, std::move(startup));
  tasks.Start();

  // Capture, from a file or from every matching device, until the capture on
  // this thread ends.
  if (!Options.dump_file.empty()) {
    captureFile(handlerFactory, q, run);
  } else {
    captureLive(handlerFactory, q, run, hub, tasks, selfTelemetry);
  }

  endInOrder(tasks, profiler, run, queryLog, selfTelemetry);
}

}  // namespace qx::snifferagent
