#include "agents/snifferagent/run_sniffer_agent.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "agents/common/polytick/polytick.h"
#include "agents/options/options.h"
#include "agents/proto/tcp/sniffer/capture_devices.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/snifferagent/options.h"
#include "agents/snifferagent/settings.h"
#include "agents/snifferagent/task_table.h"
#include "agents/sys/locking/locking.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/exit.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::snifferagent {

std::shared_ptr<query::QueryEventChan> QueryEvents = std::make_shared<query::QueryEventChan>(query::kQueryEventQueueSize);
rt::Clock* RunLoopClock = &rt::RealClock();

namespace {

// Not in this build yet: the API client with check-in, start-up and
// no-traffic events and the configuration report; signal handling with the
// shutdown event; profiling; the CSV query log; the companion-agent link; the
// aggregator sender with its `stats` queue and the self-telemetry producers;
// the capture watchdog; and the query analytics (fan-out, metrics, sampling,
// digest queue). Each joins as entries of the task table in RunSnifferAgent.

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
                        Options.aggr_uri.items, Options.api_uri);
}

void captureFile(const sniffer::TcpConnectionHandlerFactory& factory, const rt::ChanPtr<sniffer::ConnectionState>& lru) {
  log::Printf("creating %s sniffer agent for file: %s", Config.Name, Options.dump_file);
  sniffer::SnifferSettings s = snifferSettings();
  s.connectionEvents = lru;
  auto [sn, err] = sniffer::NewTcpDumpSniffer(Options.dump_file, Options.binding, s, factory);
  if (err) log::Fatalf("error creating sniffer: %s", err.String());
  sn->Run();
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
    const std::string subscription = "sniffer.Run." + dev.Name;
    if (i + 1 < n) {
      tasks.Go(CaptureTask(sn, subscription, dev.Name, clock));
    } else {
      auto sub = hub->DrySubscribe(subscription);
      sn->Run();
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
  (void)buildStamp;
  (void)measureConnectionLatency;  // never measured by this agent
  rt::Clock& clock = *RunLoopClock;
  const std::string name = Config.Name;
  const std::string version = Config.Version.String();

  // Single instance: one agent per host id, unless a supervisor manages
  // instances itself.
  if (!options::IsSupervisorChild()) {
    if (locking::LockProcess(Options.lock_dir, gofmt::Sprintf("%s_%d", name, Options.host_id))) {
      static const char kMsg[] = "another instance appears to be running\n";
      (void)!::write(2, kMsg, sizeof kMsg - 1);
      rt::Exit(5);
    }
  }

  // The tick hub and the start-up line.
  polytick::TickerPtr hub = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1), clock);
  log::Printf("%s", startupLine());

  // The queues between the capture and the workers.
  auto lruChannel = rt::MakeChan<sniffer::ConnectionState>(kConnectionEventQueueSize);

  // The worker tasks.
  TaskTable tasks({.hub = hub, .dryRun = Options.dry_run, .clock = &clock, .program = name, .version = version});
  // Until the analytics exist, this stands in for the fan-out, so that the
  // decoder's blocking sends never stall the capture.
  tasks.Add({.name = "QueryEvents",
             .body = [events = QueryEvents](TaskEnv&) {
               while (events->recv()) {
               }
             },
             .stage = ShutdownStage::kQueryEvents,
             .stop = [events = QueryEvents] { events->close(); },
             .wait = true});
  // Nothing counts connection events in this build yet.
  tasks.Add({.name = "SnifferEvents",
             .body = [lruChannel](TaskEnv&) {
               while (lruChannel->recv()) {
               }
             },
             .stage = ShutdownStage::kQueryEvents,
             .stop = [lruChannel] { lruChannel->close(); }});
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
