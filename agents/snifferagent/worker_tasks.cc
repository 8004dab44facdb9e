#include "agents/snifferagent/worker_tasks.h"

#include <utility>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/checkin/send.h"
#include "agents/common/aggregator/send_to_aggregator.h"
#include "agents/common/link/connect_agents.h"
#include "agents/queryagent/link/connect_to_metrics.h"
#include "agents/queryagent/queries/digest_queue.h"
#include "agents/snifferagent/agent_options.h"
#include "agents/snifferagent/run_sniffer_agent.h"
#include "agents/snifferagent/task_settings.h"
#include "agents/sys/apitraffic/apitraffic.h"
#include "api-client/config_report.h"
#include "core/runtime/select.h"

namespace qx::snifferagent {

namespace {

// Waits until the start-up requests to the API have been sent (`sent` is
// closed). Ticks that come meanwhile are let go; false when the tick queue
// closes first (the shutdown came before).
bool awaitStartupRequests(rt::Chan<rt::Unit>& sent, rt::Chan<rt::WallTime>& ticks) {
  for (;;) {
    bool done = false, ended = false;
    rt::Select()
        .recv<rt::Unit>(sent, [&](std::optional<rt::Unit>) { done = true; })
        .recv<rt::WallTime>(ticks, [&](std::optional<rt::WallTime> t) { ended = !t; })
        .wait();
    if (done) return true;
    if (ended) return false;
  }
}

// The digests' way to the API, which waits for the start-up requests.
class afterStartupRequests : public queries::ApiClient {
 public:
  afterStartupRequests(std::shared_ptr<queries::ApiClient> api, rt::ChanPtr<rt::Unit> sent)
      : api_(std::move(api)), sent_(std::move(sent)) {}
  api_client::Reply BulkCreate(const std::vector<api_client::Query>& queries) override {
    sent_->recv();
    return api_->BulkCreate(queries);
  }

 private:
  std::shared_ptr<queries::ApiClient> api_;
  rt::ChanPtr<rt::Unit> sent_;
};

}  // namespace

RunQueues makeRunQueues(const RunContext& run) {
  RunQueues q;
  q.startupSent = rt::MakeChan<rt::Unit>(0);
  q.stats = common::aggregator_task::NewStatsQueue(StatsQueueSize, *run.clock);
  if (!Options.disable_sampling) q.samples = rt::MakeChan<api_client::QuerySample>(kSamplesQueueSize);
  // Either consumer of samples (the dry-run sink or, also without samples,
  // the companion link) sends once on it when it ends.
  if (q.samples || !run.dryRun) q.quitSendSamples = rt::MakeChan<int>(0);
  q.quitSendAgg = rt::MakeChan<int>(0);
  q.quitNetWatchdog = rt::MakeChan<int>(0);
  q.quitSampleStats = rt::MakeChan<int>(0);
  q.lruChannel = rt::MakeChan<sniffer::ConnectionState>(kConnectionEventQueueSize);
  // The metrics count every event; the sampling loop's queue may miss events
  // when full, unless block-fanout.
  q.metrics = metricsSettings(*run.clock);
  q.counted = std::make_shared<queryagent::MetricsConsumer>(q.metrics);
  QueryEvents->AddConsumer(q.counted);
  q.sampled = QueryEvents->AddOutput(query::kQueryEventQueueSize, Options.block_fanout);
  q.droppedSamples = rt::MakeChan<queryagent::SampleDigestState>(static_cast<size_t>(Options.digest_queue_size));
  q.loginEvents = rt::MakeChan<queryagent::LoginEvent>(queryagent::kLoginEventsQueueSize);
  q.loginEventsDone = rt::MakeChan<bool>(0);
  return q;
}

StartupRequests takeStartupRequests(const RunContext& run) {
  StartupRequests s;
  s.reportConfig = Options.fetch_config;
  if (s.reportConfig) s.currentConfig = Config.CurrentConfig();
  if (!run.dryRun) s.firstCheckin = checkin::Current();
  return s;
}

// Flushes the CSV query log once a second.
TaskSpec csvWriterTask(std::shared_ptr<queryagent::QueryLog> queryLog) {
  return {.name = queryagent::kCsvWriterName,
          .tick = queryagent::kCsvWriterName,
          .body = [queryLog](TaskEnv& env) { queryagent::FlushQueryLog(*queryLog, env.tick->C()); }};
}

// Under dry-run, the consumer of samples.
TaskSpec sampleSinkTask(const RunQueues& q) {
  return {.name = "SampleSink",
          .body = [samples = q.samples, quit = q.quitSendSamples](TaskEnv&) {
            while (samples->recv()) {
            }
            quit->send(0);
          },
          .stage = ShutdownStage::kSamples,
          .stop = [samples = q.samples] { samples->close(); },
          .waitFor = [quit = q.quitSendSamples] { quit->recv(); }};
}

// The link runs also without samples: the companion agent talks back on it.
// Its exit request may be closed before the link has filled it in.
TaskSpec companionLinkTask(const RunQueues& q, uint64_t host) {
  auto exitRequest = std::make_shared<common::ExitRequestSlot>();
  return {.name = "connectToMetrics",
          .kind = TaskKind::kRobust,
          .when = RunWhen::kNotDryRun,
          .body = [samples = q.samples, quit = q.quitSendSamples, exitRequest, runDir = Options.run_dir,
                   host](TaskEnv&) {
            queryagent::ConnectToMetrics(samples, quit, runDir, host, nullptr, exitRequest.get());
          },
          .stage = ShutdownStage::kSamples,
          .stop =
              [samples = q.samples, exitRequest] {
                if (samples) samples->close();
                exitRequest->Close();
              },
          .waitFor = [quit = q.quitSendSamples] { quit->recv(); }};
}

// The check-in loop, once the start-up requests are out.
TaskSpec sendLoopTask(const RunQueues& q, uint64_t host) {
  return {.name = "SendLoop",
          .kind = TaskKind::kRobust,
          .when = RunWhen::kNotDryRun,
          .tick = "SendLoop",
          .body = [host, startupSent = q.startupSent](TaskEnv& env) {
            if (!awaitStartupRequests(*startupSent, env.tick->C())) return;
            checkin::SendLoop(host, env.tick->C());
          }};
}

// The API-traffic metrics.
TaskSpec apiTrafficTask(const RunQueues& q, const RunContext& run) {
  return {.name = "GetApiTraffic",
          .kind = TaskKind::kRobust,
          .when = RunWhen::kNotDryRun,
          .checkin = "GetApiTraffic",
          .checkinHandle = true,
          .tick = "GetApiTraffic",
          .body = [stats = q.stats, host = run.host, name = run.name](TaskEnv& env) {
            sys::GetApiTraffic(*stats, host, name, env.tick->C(), *env.checkin);
          }};
}

// The query metrics count every event as the decoders deliver it; the task
// makes the batch of every second. Once the fan-out has closed the task
// sends a last batch for what was counted since the previous tick and,
// unless dry-run, returns: the shutdown waits for that before the hub stops,
// so the batch of a capture file's last second reaches the aggregator.
// (Under dry-run it serves the ticks until the hub stops and the batch is
// drained.)
TaskSpec sampleMetricsTask(const RunQueues& q, const polytick::TickerPtr& hub) {
  const bool dryRun = q.metrics.dryRun;
  return {.name = queryagent::kSampleMetricsName,
          .kind = TaskKind::kRobust,
          .body = [hub, counted = q.counted, ended = QueryEvents->Ended(), stats = q.stats,
                   ms = q.metrics](TaskEnv&) { queryagent::RunSampleMetrics(hub, counted, ended, stats, ms); },
          .stage = ShutdownStage::kQueryEvents,
          .stop = [events = QueryEvents] { events->Close(); },
          .wait = !dryRun};
}

// The sample-and-digest counts and the rate of new digests. It reads the
// reports until the queue closes, after the sampling loop has ended.
TaskSpec trackSamplesDigestsTask(const RunQueues& q, const queryagent::SelfTelemetrySettings& selfTelemetry) {
  return {.name = queryagent::kTrackSamplesDigestsName,
          .kind = TaskKind::kRobust,
          .checkin = queryagent::kTrackSamplesDigestsName,
          .tick = queryagent::kTrackSamplesDigestsName,
          .body = [droppedSamples = q.droppedSamples, stats = q.stats, selfTelemetry](TaskEnv& env) {
            queryagent::TrackSamplesDigests(*droppedSamples, env.tick->C(), *stats, selfTelemetry);
          },
          .stage = ShutdownStage::kSamples,
          .stop = [droppedSamples = q.droppedSamples] { droppedSamples->close(); }};
}

// The sampling loop reads its queue from the fan-out: new digests go to the digest queue
// (sent to the API once a second on the DigestQueue ticks) and the CSV log,
// chosen events become samples for the companion link. Under dry-run no
// digest is queued and no row written. Once its input has closed and is
// drained it sends on quitSampleStats, and the digest queue closes.
TaskSpec sampleStatsTask(const RunQueues& q, const RunContext& run, std::shared_ptr<queryagent::QueryLog> queryLog) {
  queryagent::SampleStatsTask st = sampleStatsSettings(std::move(queryLog));
  st.inbound = q.sampled;
  st.samples = q.samples;
  st.droppedSamples = q.droppedSamples;
  st.quitSampleStats = q.quitSampleStats;
  st.apiClient = std::make_shared<afterStartupRequests>(queries::QueriesServiceOf(run.client), q.startupSent);
  return {.name = queryagent::kSampleStatsName,
          .kind = TaskKind::kRobust,
          .checkin = queryagent::kSampleStatsName,
          .tick = queryagent::kDigestQueueTickName,
          .body = [st](TaskEnv& env) { queryagent::RunSampleStats(st, queries::TickQueueOf(env.tick)); },
          .stage = ShutdownStage::kQueryEvents,
          .stop = [events = QueryEvents] { events->Close(); },
          .waitFor = [quitSampleStats = q.quitSampleStats] { quitSampleStats->recv(); }};
}

// The connection events of every capture, counted by kind. The captures
// wait on this queue when it is full, so its reader runs until the captures
// have ended.
TaskSpec snifferEventsTask(const RunQueues& q, const queryagent::SelfTelemetrySettings& selfTelemetry) {
  return {.name = queryagent::kSampleSnifferEventsName,
          .kind = TaskKind::kRobust,
          .checkin = queryagent::kSampleSnifferEventsName,
          .tick = queryagent::kSampleSnifferEventsName,
          .body = [lruChannel = q.lruChannel, stats = q.stats, selfTelemetry](TaskEnv& env) {
            queryagent::SampleSnifferEvents(*lruChannel, env.tick->C(), *stats, selfTelemetry);
          },
          .stage = ShutdownStage::kQueryEvents,
          .stop = [lruChannel = q.lruChannel] { lruChannel->close(); }};
}

// Login events: nothing in this agent produces any, so the task sends zeros.
// It closes loginEventsDone once the queue is closed.
TaskSpec loginEventsTask(const RunQueues& q, const queryagent::SelfTelemetrySettings& selfTelemetry) {
  return {.name = queryagent::kSampleLoginFailureEventsName,
          .kind = TaskKind::kRobust,
          .checkin = queryagent::kSampleLoginFailureEventsName,
          .tick = queryagent::kSampleLoginFailureEventsName,
          .body = [loginEvents = q.loginEvents, loginEventsDone = q.loginEventsDone, stats = q.stats,
                   selfTelemetry](TaskEnv& env) {
            queryagent::SampleLoginFailureEvents(*loginEvents, env.tick->C(), *stats, selfTelemetry,
                                                 loginEventsDone.get());
          },
          .stage = ShutdownStage::kLoginEvents,
          .stop = [loginEvents = q.loginEvents] { loginEvents->close(); },
          .waitFor = [loginEventsDone = q.loginEventsDone] { loginEventsDone->recv(); }};
}

// The readers of stats: under dry-run a sink, else the aggregator sender.
// stats closes once the hub has finished, that is once every tick-driven
// producer has returned.
TaskSpec statsSinkTask(const RunQueues& q) {
  return {.name = "StatsSink",
          .when = RunWhen::kDryRunOnly,
          .body = [stats = q.stats](TaskEnv&) { common::aggregator_task::DrainSamples(stats); },
          .stage = ShutdownStage::kStats,
          .stop = [stats = q.stats] { stats->close(); }};
}

TaskSpec sendToAggregatorTask(const RunQueues& q) {
  return {.name = "SendToAggregator",
          .kind = TaskKind::kRobust,
          .when = RunWhen::kNotDryRun,
          .body = [uris = Options.aggr_uri.items, bin = Options.aggr_bin_proto, stats = q.stats,
                   quitSendAgg = q.quitSendAgg](TaskEnv&) {
            common::aggregator_task::SendToAggregator(uris, bin, stats, quitSendAgg);
          },
          .stage = ShutdownStage::kStats,
          .stop = [stats = q.stats] { stats->close(); },
          .waitFor = [quitSendAgg = q.quitSendAgg] { quitSendAgg->recv(); }};
}

// The start-up requests go out, in this order, from a task of their own, so
// that an API that is slow or hangs does not hold back the capture: the
// effective configuration (secrets masked; under dry-run the client answers
// this write itself), then, unless dry-run, the first check-in and the
// start-up event. The shutdown waits for them last, once the metrics are
// out; the exit timer bounds an API that never answers.
TaskSpec startupRequestsTask(const RunQueues& q, const RunContext& run, StartupRequests startup) {
  return {.name = "StartupRequests",
          .body =
              [client = run.client, host = run.host, name = run.name, version = run.version, dryRun = run.dryRun,
               startup = std::move(startup), startupSent = q.startupSent](TaskEnv&) {
                if (startup.reportConfig) {
                  api_client::ReportCurrentConfig(*client, host, name, startup.currentConfig);
                }
                if (!dryRun) {
                  checkin::Send(host, startup.firstCheckin);
                  checkin::SendStartupEvent(*client, host, name, version);
                }
                startupSent->close();
              },
          .stage = ShutdownStage::kStats,
          .wait = true};
}

}  // namespace qx::snifferagent
