#include "agents/snifferagent/run_sniffer_agent.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/checkin/send.h"
#include "agents/common/aggregator/send_to_aggregator.h"
#include "agents/common/link/connect_agents.h"
#include "agents/common/polytick/polytick.h"
#include "agents/options/options.h"
#include "agents/proto/tcp/sniffer/capture_devices.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/queryagent/fanout.h"
#include "agents/queryagent/link/connect_to_metrics.h"
#include "agents/queryagent/sample_metrics.h"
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
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::snifferagent {

std::shared_ptr<query::QueryEventChan> QueryEvents = std::make_shared<query::QueryEventChan>(query::kQueryEventQueueSize);
rt::Clock* RunLoopClock = &rt::RealClock();

namespace {

// Not in this build yet: signal handling with the shutdown event;
// profiling; the CSV query log; the self-telemetry producers; the capture
// watchdog with its no-traffic event; and the sampling loop with the digest
// queue. Each joins as entries of the task table in RunSnifferAgent, at the
// places marked there.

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

// Every capture but the last runs as a task of the table, which waits for
// its capture to end before the queues it feeds are closed; the last runs on
// the calling thread.
void captureLive(const sniffer::TcpConnectionHandlerFactory& factory, const rt::ChanPtr<sniffer::ConnectionState>& lru,
                 const polytick::TickerPtr& hub, TaskTable& tasks, rt::Clock& clock) {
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

  const size_t n = kept.size();
  for (size_t i = 0; i < n; ++i) {
    const sniffer::Netdevice& dev = kept[i];
    log::Printf("creating %s sniffer agent for device %d of %d: %v", Config.Name, i + 1, n, dev);
    sniffer::SnifferSettings s = snifferSettings();
    s.connectionEvents = lru;
    auto [sn, err] = sniffer::NewTcpConnectionSniffer(dev, s, factory);
    if (err) log::Fatalf("error creating sniffer: %s", err.String());
    // The device's packet statistics (SamplePacketStats) join here.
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
      (void)!::write(2, kMsg, sizeof kMsg - 1);
      rt::Exit(5);
    }
  }

  // The tick hub and the start-up line.
  polytick::TickerPtr hub = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1), clock);
  log::Printf("%s", startupLine());

  // Signal handling with the shutdown event joins here.

  // The effective configuration, secrets masked (under dry-run the client
  // answers this write itself).
  if (Options.fetch_config) api_client::ReportCurrentConfig(*client, host, name, Config.CurrentConfig());

  // The CSV query log and the profiler join here.

  // Check-in; unless dry-run the first check-in and the start-up event go
  // out at once.
  checkin::Setup(name, version, buildStamp, client);
  if (!dryRun) {
    checkin::Send(host);
    checkin::SendStartupEvent(*client, host, name, version);
  }

  // The queues between the capture and the workers. Every metric producer
  // writes to stats, which is always read (by the aggregator sender, or the
  // dry-run sink) so that no producer blocks for good.
  auto stats = rt::MakeChan<telemetry::Sample>(kStatsQueueSize);
  rt::ChanPtr<api_client::QuerySample> samples;  // none without sampling
  if (!Options.disable_sampling) samples = rt::MakeChan<api_client::QuerySample>(kSamplesQueueSize);
  auto quitSendAgg = rt::MakeChan<int>(0);
  auto lruChannel = rt::MakeChan<sniffer::ConnectionState>(kConnectionEventQueueSize);

  TaskTable tasks({.hub = hub, .dryRun = dryRun, .clock = &clock, .program = name, .version = version});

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
             .body = [host](TaskEnv& env) { checkin::SendLoop(host, env.tick->C()); }});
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

  // The sample-and-digest counts (TrackSamplesDigests) join here.

  // Until the sampling loop (SampleStats) takes its place here, output 1 is
  // drained, so that block-fanout never stalls the capture on it. The
  // sampling loop's entry keeps this stage and replaces the wait by
  // quitSampleStats.
  tasks.Add({.name = "SampleStats",
             .body = [in = fanned.outputs[1]](TaskEnv&) {
               while (in->recv()) {
               }
             },
             .stage = ShutdownStage::kQueryEvents,
             .stop = [events = QueryEvents] { events->close(); },
             .wait = true});

  // Nothing counts connection events in this build yet; SampleSnifferEvents
  // takes this entry's place.
  tasks.Add({.name = "SnifferEvents",
             .body = [lruChannel](TaskEnv&) {
               while (lruChannel->recv()) {
               }
             },
             .stage = ShutdownStage::kQueryEvents,
             .stop = [lruChannel] { lruChannel->close(); }});

  // The login-event task (SampleLoginFailureEvents, stage kLoginEvents)
  // joins here.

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
  tasks.Start();

  // Capture, from a file or from every matching device, until the capture on
  // this thread ends.
  if (!Options.dump_file.empty()) {
    captureFile(handlerFactory, lruChannel);
  } else {
    captureLive(handlerFactory, lruChannel, hub, tasks, clock);
  }

  // Every capture task has ended and every connection task has been waited
  // for before the query-event queue closes, so nothing hands over an event
  // after the close.
  tasks.Shutdown();
  log::Printf("%s version %s exiting main", name, version);
}

}  // namespace qx::snifferagent
