#include "agents/snifferagent/run_sniffer_agent.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/checkin/send.h"
#include "agents/common/aggregator/send_to_aggregator.h"
#include "agents/common/link/connect_agents.h"
#include "agents/common/polytick/polytick.h"
#include "agents/options/options.h"
#include "agents/prof/prof.h"
#include "agents/proto/tcp/sniffer/capture_devices.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/proto/tcp/sniffer/watchdog/watchdog.h"
#include "agents/queryagent/fanout.h"
#include "agents/queryagent/link/connect_to_metrics.h"
#include "agents/queryagent/queries/digest_queue.h"
#include "agents/queryagent/query_log.h"
#include "agents/queryagent/sample_metrics.h"
#include "agents/queryagent/sample_stats.h"
#include "agents/queryagent/selftel/self_telemetry.h"
#include "agents/signals/signals.h"
#include "agents/snifferagent/options.h"
#include "agents/snifferagent/settings.h"
#include "agents/snifferagent/task_table.h"
#include "agents/sys/apitraffic/apitraffic.h"
#include "agents/sys/locking/locking.h"
#include "api-client/client.h"
#include "api-client/config_report.h"
#include "api-client/query_sample.h"
#include "core/gofmt/gofmt.h"
#include "core/telemetry/telemetry.h"
#include "core/runtime/exit.h"
#include "core/runtime/fault.h"
#include "core/runtime/select.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::snifferagent {

std::shared_ptr<query::QueryEventChan> QueryEvents = std::make_shared<query::QueryEventChan>(query::kQueryEventQueueSize);
rt::Clock* RunLoopClock = &rt::RealClock();
size_t StatsQueueSize = kStatsQueueSize;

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

sniffer::SnifferSettings snifferSettings() {
  sniffer::SnifferSettings s;
  s.maxConn = Options.max_conn;
  s.syncMode = static_cast<sniffer::CapSyncMode>(static_cast<int>(Settings.capture_mode));
  s.streamLengthLimit = Settings.stream_length_limit;
  s.inbuflen = Options.capture_buflen;
  s.snaplen = Options.capture_snaplen;
  s.timeoutMs = Options.capture_timeout;
  s.supportIPv6 = Settings.support_ipv6;
  s.vlanLevel = Options.vlan_level;
  s.vlanId = Options.vlan_id;
  s.captureSubsampling = static_cast<uint8_t>(Options.capture_subsampling);
  s.asyncWorkers = Settings.num_procs;
  return s;
}

std::string startupLine() {
  std::string ipv6 = Settings.support_ipv6 ? "enabled" : "disabled";
  if (Options.support_ipv6.choice() == "auto") ipv6 = "auto->" + ipv6;
  std::string subsampling;
  if (Options.capture_subsampling != 0) subsampling = gofmt::Sprintf("subsampling 2**%d, ", Options.capture_subsampling);
  return gofmt::Sprintf("%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d maxDigestSlots=%d, %ssending to %v and %s",
                        Config.Name, Config.Version.String(), Options.capture_mode, Options.num_procs, Options.host_id,
                        Settings.raw_binding, ipv6, Options.max_conn, Options.max_query_slots, subsampling,
                        Options.aggr_uri.items, api_client::RedactURI(Options.api_uri));
}

void captureFile(const sniffer::TcpConnectionHandlerFactory& factory, const rt::ChanPtr<sniffer::ConnectionState>& lru) {
  log::Printf("creating %s sniffer agent for file: %s", Config.Name, Options.dump_file);
  sniffer::SnifferSettings s = snifferSettings();
  s.connectionEvents = lru;
  auto [sn, err] = sniffer::NewTcpDumpSniffer(Options.dump_file, Options.binding, s, factory);
  if (err) log::Fatalf("error creating sniffer: %s", err.String());
  checkin::Update("sniffer.Run", checkin::kStarted, "");
  sn->Run();
  checkin::Update("sniffer.Run", checkin::kExited, "");
}

// What a live capture starts beside its sniffers.
struct LiveCaptureTasks {
  rt::ChanPtr<telemetry::Sample> stats;
  queryagent::SelfTelemetrySettings selfTelemetry;
  rt::ChanPtr<int> quitNetWatchdog;
  // Called by the watchdog before it ends the agent for lack of traffic.
  std::function<void()> noTraffic;
};

// Every capture but the last runs as a task of the table, which waits for
// its capture to end before the queues it feeds are closed; the last runs on
// the calling thread. The capture watchdog and each device's packet
// statistics run beside them.
void captureLive(const sniffer::TcpConnectionHandlerFactory& factory, const rt::ChanPtr<sniffer::ConnectionState>& lru,
                 const polytick::TickerPtr& hub, TaskTable& tasks, rt::Clock& clock, const LiveCaptureTasks& beside) {
  std::vector<sniffer::Netdevice> all =
      sniffer::GetCaptureDevices(Options.capture_device, Options.binding, Settings.support_ipv6, false);
  log::Printf("Capture devices (%d) can be: %v", all.size(), all);
  std::vector<sniffer::Netdevice> kept;
  for (const auto& d : all) {
    if (!d.Err && !d.Binds.empty()) kept.push_back(d);
  }
  if (kept.size() < all.size()) {
    if (kept.empty()) {
      log::Printf("No capture device matched binding=%s", Options.binding);
      if (!Options.dry_run) clock.SleepFor(std::chrono::seconds(60));
    } else {
      log::Printf("Capture devices (%d) will be: %v", kept.size(), kept);
    }
  }

  // The watchdog re-resolves the binding as written on the configured
  // device (or the default list) and ends the agent when the picture
  // changes or traffic stops; the shutdown's close of its quit queue ends it.
  std::vector<std::string> watchdogDevices;
  if (!Options.capture_device.empty()) watchdogDevices.push_back(Options.capture_device);
  sniffer::WatchdogDeps watchdogDeps;
  watchdogDeps.clock = &clock;
  tasks.Go({.name = "Watchdog",
            .body =
                [watchdogDevices, binding = Settings.raw_binding, ipv6 = Settings.support_ipv6,
                 quit = beside.quitNetWatchdog, noTraffic = beside.noTraffic, watchdogDeps](TaskEnv&) {
                  sniffer::Watchdog(watchdogDevices, binding, ipv6, *quit, noTraffic, watchdogDeps);
                },
            .stage = ShutdownStage::kQueryEvents,
            .stop = [quit = beside.quitNetWatchdog] { quit->close(); }});

  const size_t n = kept.size();
  for (size_t i = 0; i < n; ++i) {
    const sniffer::Netdevice& dev = kept[i];
    log::Printf("creating %s sniffer agent for device %d of %d: %v", Config.Name, i + 1, n, dev);
    sniffer::SnifferSettings s = snifferSettings();
    s.connectionEvents = lru;
    auto [sn, err] = sniffer::NewTcpConnectionSniffer(dev, s, factory);
    if (err) log::Fatalf("error creating sniffer: %s", err.String());
    // The device's capture statistics; only the first device's also carry
    // the capture's host totals. The task ends at the first tick after the
    // capture has stopped, or with the hub.
    const std::string statsName = queryagent::kSamplePacketStatsPrefix + telemetry::ScrubMetricNameComponent(dev.Name);
    tasks.Go({.name = statsName,
              .kind = TaskKind::kRobust,
              .checkin = statsName,
              .tick = statsName,
              .body = [sn, device = dev.Name, stats = beside.stats, settings = beside.selfTelemetry,
                       first = i == 0](TaskEnv& env) {
                queryagent::SamplePacketStats(device, queryagent::SnifferPacketStats(sn), env.tick->C(), *stats, first,
                                              settings);
              }});
    if (i == 0) checkin::Update("sniffer.Run", checkin::kStarted, "");
    const std::string subscription = "sniffer.Run." + dev.Name;
    if (i + 1 < n) {
      tasks.Go(CaptureTask(sn, subscription, dev.Name, clock));
    } else {
      auto sub = hub->DrySubscribe(subscription);
      sn->Run();
      checkin::Update("sniffer.Run", checkin::kExited, "");
      sub->Unsubscribe();
    }
  }
}

}  // namespace

TaskSpec CaptureTask(sniffer::TcpConnectionSnifferPtr sn, const std::string& subscription, const std::string& device,
                     rt::Clock& clock) {
  auto ended = rt::MakeChan<rt::Unit>(0);
  TaskSpec t;
  t.name = "capture";
  t.tick = subscription;
  t.dryTick = true;
  t.body = [sn = std::move(sn), ended, device, &clock](TaskEnv& env) {
    sn->Run();
    env.tick->Unsubscribe();
    ended->close();
    // The capture on the run loop's thread ended with this one; the shutdown
    // normally ends the process long before this.
    clock.SleepFor(std::chrono::seconds(10));
    rt::ArmExit(0);  // the line below may block
    log::Println("Forcing exit from", device, "sniffer");
    rt::Exit(0);
  };
  t.stage = ShutdownStage::kCaptures;
  t.waitFor = [ended] { ended->recv(); };
  return t;
}

void RunSnifferAgent(const std::string& buildStamp, bool measureConnectionLatency,
                     sniffer::TcpConnectionHandlerFactory handlerFactory) {
  (void)measureConnectionLatency;  // never measured by this agent
  rt::Clock& clock = *RunLoopClock;
  const std::string name = Config.Name;
  const std::string version = Config.Version.String();
  const uint64_t host = Options.host_id;
  const bool dryRun = Options.dry_run;
  const std::shared_ptr<api_client::Client> client = apiClient;
  rt::Check(client != nullptr, "RunSnifferAgent before ConfigInit made the API client");

  // Single instance: one agent per host id, unless a supervisor manages
  // instances itself.
  if (!options::IsSupervisorChild()) {
    if (locking::LockProcess(Options.lock_dir, gofmt::Sprintf("%s_%d", name, host))) {
      static const char kMsg[] = "another instance appears to be running\n";
      rt::ArmExit(5);  // standard error may block
      (void)!::write(2, kMsg, sizeof kMsg - 1);
      rt::Exit(5);
    }
  }

  // The tick hub and the start-up line.
  polytick::TickerPtr hub = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1), clock);
  log::Printf("%s", startupLine());

  // SIGHUP, SIGINT and SIGTERM are taken here from now on: the shutdown
  // event goes to the API and the process ends with status 0, without the
  // ordered shutdown. (Until the task is ready they end the process at
  // once.) Threads started from here on block them, so that the signal task
  // alone is interrupted by them.
  {
    auto ready = rt::MakeChan<rt::Unit>(0);
    rt::Go("signals", [client, host, name, version, ready] {
      signals::HandleStandardSignals(client, host, name, version, rt::RealClock(), [ready] { ready->close(); });
    });
    ready->recv();
    (void)signals::BlockStandardSignals();
  }

  // The CSV query log: its rows are written by the sampling loop, flushed
  // once a second by the CsvWriter task and on the way out of an exit
  // (signal, watchdog, fatal error); the file closes when this function
  // returns.
  std::shared_ptr<queryagent::QueryLog> queryLog;
  if (!Options.query_log.empty()) {
    queryLog = queryagent::OpenCsvWriter(Options.query_log, Options.query_log_buffer_size);
  }

  // The profiler uploads until the shutdown stops it (or an error ends it).
  rt::ChanPtr<rt::Unit> profQuit, profDone;
  if (!Options.profiling.empty()) {
    profQuit = rt::MakeChan<rt::Unit>(0);
    profDone = rt::MakeChan<rt::Unit>(0);
    rt::Go("profiler", [client, host, name, profiling = Options.profiling, profQuit, profDone] {
      prof::ProfileOptions o;
      o.quit = profQuit;
      if (rt::Error err = prof::Profile(client, host, name, profiling, o)) log::Println(err.String());
      profDone->close();
    });
  }

  checkin::Setup(name, version, buildStamp, client);

  // The start-up requests to the API: the effective configuration (secrets
  // masked; under dry-run the client answers this write itself), then,
  // unless dry-run, the first check-in and the start-up event. They go out,
  // in this order, from a task of their own, so that an API that is slow or
  // hangs does not hold back the capture. What else talks to the API (the
  // check-in loop, the digest sender, the no-traffic event) waits for them,
  // so that the API sees them first.
  auto startupSent = rt::MakeChan<rt::Unit>(0);
  const bool reportConfig = Options.fetch_config;
  config::CurrentOptions currentConfig;
  if (reportConfig) currentConfig = Config.CurrentConfig();
  // The first check-in shows the agent as it is now, before its workers start.
  api_client::AgentStatus firstCheckin;
  if (!dryRun) firstCheckin = checkin::Current();

  // The queues between the capture and the workers. Every metric producer
  // writes to stats, which never makes it wait: a full queue drops its
  // oldest batch (counted, with a WARN at most once a minute), so that an
  // aggregator that stops accepting or reading holds back no producer and,
  // through the query metrics, no capture. It is always read (by the
  // aggregator sender, or the dry-run sink).
  auto stats = common::aggregator::NewStatsQueue(StatsQueueSize, clock);
  rt::ChanPtr<api_client::QuerySample> samples;  // none without sampling
  if (!Options.disable_sampling) samples = rt::MakeChan<api_client::QuerySample>(kSamplesQueueSize);
  auto quitSendAgg = rt::MakeChan<int>(0);
  auto quitNetWatchdog = rt::MakeChan<int>(0);
  auto quitSampleStats = rt::MakeChan<int>(0);
  auto lruChannel = rt::MakeChan<sniffer::ConnectionState>(kConnectionEventQueueSize);

  // What the self-telemetry samplers are started with.
  queryagent::SelfTelemetrySettings selfTelemetry;
  selfTelemetry.hostID = host;
  selfTelemetry.dryRun = dryRun;
  selfTelemetry.queryAgentMetricName = Settings.query_agent_metric_name;
  selfTelemetry.maxAvgDigestRate = Options.max_avg_digest_rate;
  selfTelemetry.subsamplingScalingFactor = Settings.subsampling_scaling_factor;
  selfTelemetry.clock = &clock;

  TaskTable tasks({.hub = hub, .dryRun = dryRun, .clock = &clock, .program = name, .version = version});

  if (queryLog) {
    tasks.Add({.name = queryagent::kCsvWriterName,
               .tick = queryagent::kCsvWriterName,
               .body = [queryLog](TaskEnv& env) { queryagent::FlushQueryLog(*queryLog, env.tick->C()); }});
  }

  // The consumer of samples: the companion link, or under dry-run a sink.
  // Either sends once on quitSendSamples when it ends.
  rt::ChanPtr<int> quitSendSamples;
  if (samples && dryRun) {
    quitSendSamples = rt::MakeChan<int>(0);
    tasks.Add({.name = "SampleSink",
               .body = [samples, quit = quitSendSamples](TaskEnv&) {
                 while (samples->recv()) {
                 }
                 quit->send(0);
               },
               .stage = ShutdownStage::kSamples,
               .stop = [samples] { samples->close(); },
               .waitFor = [quit = quitSendSamples] { quit->recv(); }});
  }
  if (!dryRun) {
    // The link runs also without samples: the companion agent talks back
    // on it. Its exit request may be closed before the link has filled it in.
    quitSendSamples = rt::MakeChan<int>(0);
    auto exitRequest = std::make_shared<common::ExitRequestSlot>();
    tasks.Add({.name = "connectToMetrics",
               .kind = TaskKind::kRobust,
               .when = RunWhen::kNotDryRun,
               .body = [samples, quit = quitSendSamples, exitRequest, runDir = Options.run_dir, host](TaskEnv&) {
                 queryagent::ConnectToMetrics(samples, quit, runDir, host, nullptr, exitRequest.get());
               },
               .stage = ShutdownStage::kSamples,
               .stop =
                   [samples, exitRequest] {
                     if (samples) samples->close();
                     exitRequest->Close();
                   },
               .waitFor = [quit = quitSendSamples] { quit->recv(); }});
  }

  // The check-in loop and the API-traffic metrics.
  tasks.Add({.name = "SendLoop",
             .kind = TaskKind::kRobust,
             .when = RunWhen::kNotDryRun,
             .tick = "SendLoop",
             .body = [host, startupSent](TaskEnv& env) {
               if (!awaitStartupRequests(*startupSent, env.tick->C())) return;
               checkin::SendLoop(host, env.tick->C());
             }});
  tasks.Add({.name = "GetApiTraffic",
             .kind = TaskKind::kRobust,
             .when = RunWhen::kNotDryRun,
             .checkin = "GetApiTraffic",
             .checkinHandle = true,
             .tick = "GetApiTraffic",
             .body = [stats, host, name](TaskEnv& env) {
               sys::GetApiTraffic(*stats, host, name, env.tick->C(), *env.checkin);
             }});

  // The fan-out of the query events: output 0 to the metrics, which count
  // every event; output 1 to the sampling loop, which may miss some (unless
  // block-fanout). It starts at once and closes its outputs when the
  // query-event queue closes.
  const bool blockFanout = Options.block_fanout;
  queryagent::FanOutputs fanned =
      queryagent::FanOut(QueryEvents, query::kQueryEventQueueSize, blockFanout ? 2 : 1, blockFanout ? 0 : 1);

  // The query metrics. Once its input has closed the task sends a last batch
  // for what it counted since the previous tick and, unless dry-run,
  // returns: the shutdown waits for that before the hub stops, so the batch
  // of a capture file's last second reaches the aggregator. (Under dry-run
  // it serves the ticks until the hub stops and the batch is drained.)
  queryagent::MetricsSettings ms;
  ms.hostID = host;
  ms.dryRun = dryRun;
  ms.minimumDuration = Settings.minimum_duration;
  ms.disableDbMetrics = Options.disable_db_metrics;
  ms.disableUserMetrics = Options.disable_user_metrics;
  ms.disableCallerMetrics = Options.disable_caller_metrics;
  ms.disableTagging = Options.disable_tagging;
  ms.subsamplingScalingFactor = Settings.subsampling_scaling_factor;
  ms.hostType = Settings.host_type;
  ms.queryAgentMetricName = Settings.query_agent_metric_name;
  ms.maxSampleSlots = Options.max_sample_slots;
  ms.maxAvgDigestRate = Options.max_avg_digest_rate;
  ms.clock = &clock;
  tasks.Add({.name = queryagent::kSampleMetricsName,
             .kind = TaskKind::kRobust,
             .body = [hub, in = fanned.outputs[0], stats, ms](TaskEnv&) {
               queryagent::RunSampleMetrics(hub, in, stats, ms);
             },
             .stage = ShutdownStage::kQueryEvents,
             .stop = [events = QueryEvents] { events->close(); },
             .wait = !dryRun});

  // What the sampling loop did with each event, for the sample-and-digest
  // counts. Every report is a blocking send, so the queue is always read.
  auto droppedSamples = rt::MakeChan<queryagent::SampleDigestState>(static_cast<size_t>(Options.digest_queue_size));

  // The sample-and-digest counts and the rate of new digests. It reads the
  // reports until the queue closes, after the sampling loop has ended.
  tasks.Add({.name = queryagent::kTrackSamplesDigestsName,
             .kind = TaskKind::kRobust,
             .checkin = queryagent::kTrackSamplesDigestsName,
             .tick = queryagent::kTrackSamplesDigestsName,
             .body = [droppedSamples, stats, selfTelemetry](TaskEnv& env) {
               queryagent::TrackSamplesDigests(*droppedSamples, env.tick->C(), *stats, selfTelemetry);
             },
             .stage = ShutdownStage::kSamples,
             .stop = [droppedSamples] { droppedSamples->close(); }});

  // The sampling loop reads output 1: new digests go to the digest queue
  // (sent to the API once a second on the DigestQueue ticks) and the CSV log,
  // chosen events become samples for the companion link. Under dry-run no
  // digest is queued and no row written. Once its input has closed and is
  // drained it sends on quitSampleStats, and the digest queue closes.
  queryagent::SampleStatsTask st;
  st.inbound = fanned.outputs[1];
  st.samples = samples;
  st.droppedSamples = droppedSamples;
  st.quitSampleStats = quitSampleStats;
  st.apiClient = std::make_shared<afterStartupRequests>(queries::QueriesServiceOf(client), startupSent);
  st.digestQueueSize = Options.digest_queue_size;
  st.maxQuerySlots = Options.max_query_slots;
  st.queryObfuscation = Options.query_obfuscation;
  st.settings.hostID = host;
  st.settings.dryRun = dryRun;
  st.settings.maxSampleLength = Options.max_sample_length;
  st.settings.maxImportantSampleLength = Options.max_important_sample_length;
  st.settings.sampleMinFamilyTime = Options.sample_min_family_time;
  st.settings.sampleInterval = Options.sample_interval;
  st.settings.maxSampleSlots = Options.max_sample_slots;
  st.settings.sampleFilters = queryagent::SampleFilters;
  st.settings.queryLog = queryLog;
  tasks.Add({.name = queryagent::kSampleStatsName,
             .kind = TaskKind::kRobust,
             .checkin = queryagent::kSampleStatsName,
             .tick = queryagent::kDigestQueueTickName,
             .body = [st](TaskEnv& env) { queryagent::RunSampleStats(st, queries::TickQueueOf(env.tick)); },
             .stage = ShutdownStage::kQueryEvents,
             .stop = [events = QueryEvents] { events->close(); },
             .waitFor = [quitSampleStats] { quitSampleStats->recv(); }});

  // The connection events of every capture, counted by kind. The captures
  // wait on this queue when it is full, so its reader runs until the
  // captures have ended.
  tasks.Add({.name = queryagent::kSampleSnifferEventsName,
             .kind = TaskKind::kRobust,
             .checkin = queryagent::kSampleSnifferEventsName,
             .tick = queryagent::kSampleSnifferEventsName,
             .body = [lruChannel, stats, selfTelemetry](TaskEnv& env) {
               queryagent::SampleSnifferEvents(*lruChannel, env.tick->C(), *stats, selfTelemetry);
             },
             .stage = ShutdownStage::kQueryEvents,
             .stop = [lruChannel] { lruChannel->close(); }});

  // Login events: nothing in this agent produces any, so the task sends
  // zeros. It closes loginEventsDone once the queue is closed.
  auto loginEvents = rt::MakeChan<queryagent::LoginEvent>(queryagent::kLoginEventsQueueSize);
  auto loginEventsDone = rt::MakeChan<bool>(0);
  tasks.Add({.name = queryagent::kSampleLoginFailureEventsName,
             .kind = TaskKind::kRobust,
             .checkin = queryagent::kSampleLoginFailureEventsName,
             .tick = queryagent::kSampleLoginFailureEventsName,
             .body = [loginEvents, loginEventsDone, stats, selfTelemetry](TaskEnv& env) {
               queryagent::SampleLoginFailureEvents(*loginEvents, env.tick->C(), *stats, selfTelemetry,
                                                    loginEventsDone.get());
             },
             .stage = ShutdownStage::kLoginEvents,
             .stop = [loginEvents] { loginEvents->close(); },
             .waitFor = [loginEventsDone] { loginEventsDone->recv(); }});

  // The reader of stats: the aggregator sender, or under dry-run a sink.
  // stats closes once the hub has finished, that is once every tick-driven
  // producer has returned.
  tasks.Add({.name = "StatsSink",
             .when = RunWhen::kDryRunOnly,
             .body = [stats](TaskEnv&) { common::aggregator::DrainSamples(stats); },
             .stage = ShutdownStage::kStats,
             .stop = [stats] { stats->close(); }});
  tasks.Add({.name = "SendToAggregator",
             .kind = TaskKind::kRobust,
             .when = RunWhen::kNotDryRun,
             .body = [uris = Options.aggr_uri.items, bin = Options.aggr_bin_proto, stats, quitSendAgg](TaskEnv&) {
               common::aggregator::SendToAggregator(uris, bin, stats, quitSendAgg);
             },
             .stage = ShutdownStage::kStats,
             .stop = [stats] { stats->close(); },
             .waitFor = [quitSendAgg] { quitSendAgg->recv(); }});
  // The start-up requests (above). The shutdown waits for them last, once
  // the metrics are out; the exit timer bounds an API that never answers.
  tasks.Add({.name = "StartupRequests",
             .body =
                 [client, host, name, version, dryRun, reportConfig, currentConfig, firstCheckin,
                  startupSent](TaskEnv&) {
                   if (reportConfig) api_client::ReportCurrentConfig(*client, host, name, currentConfig);
                   if (!dryRun) {
                     checkin::Send(host, firstCheckin);
                     checkin::SendStartupEvent(*client, host, name, version);
                   }
                   startupSent->close();
                 },
             .stage = ShutdownStage::kStats,
             .wait = true});
  tasks.Start();

  // Capture, from a file or from every matching device, until the capture on
  // this thread ends.
  if (!Options.dump_file.empty()) {
    captureFile(handlerFactory, lruChannel);
  } else {
    // The no-traffic callback: the "No TCP Captured" event, the task "Pcap"
    // recorded as failed and a check-in, unless dry-run.
    LiveCaptureTasks beside{.stats = stats,
                            .selfTelemetry = selfTelemetry,
                            .quitNetWatchdog = quitNetWatchdog,
                            .noTraffic = [client, host, name, dryRun, startupSent] {
                              if (dryRun) return;
                              startupSent->recv();
                              checkin::SendNoTrafficEvent(*client, host, name);
                            }};
    captureLive(handlerFactory, lruChannel, hub, tasks, clock, beside);
  }

  // Every capture task has ended and every connection task has been waited
  // for before the query-event queue closes, so nothing hands over an event
  // after the close. The profiler is asked to stop first and waited for
  // last (the exit timer bounds an upload that hangs).
  if (profQuit) profQuit->close();
  tasks.Shutdown();
  if (profDone) tasks.Await("profiler", false, [profDone] { profDone->recv(); });
  log::Printf("%s version %s exiting main", name, version);
  // Rows that reached the log after the flusher's last tick are written here.
  if (queryLog) tasks.Await(queryagent::kCsvWriterName, false, [queryLog] { queryLog->Close(); });
}

}  // namespace qx::snifferagent
