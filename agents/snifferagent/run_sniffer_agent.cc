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
#include "agents/sys/locking/locking.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/exit.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::snifferagent {

std::shared_ptr<query::QueryEventChan> QueryEvents = std::make_shared<query::QueryEventChan>(query::kQueryEventQueueSize);
rt::Clock* RunLoopClock = &rt::RealClock();

namespace {

// Parts of the run loop whose subsystems this build does not contain: the
// API client with check-in, start-up and no-traffic events and the
// configuration report; signal handling with the shutdown event; profiling;
// the CSV query log; the companion-agent link; the aggregator sender with
// its `stats` queue and the self-telemetry producers; the capture watchdog;
// and the query analytics (fan-out, metrics, sampling, digest queue).
// Until the analytics exist, drainQueryEvents stands in for the fan-out so
// that the decoder's blocking sends never stall the capture.
void drainQueryEvents(std::shared_ptr<query::QueryEventChan> events, rt::ChanPtr<rt::Unit> done) {
  while (events->recv()) {
  }
  done->close();
}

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

void captureLive(const sniffer::TcpConnectionHandlerFactory& factory, const rt::ChanPtr<sniffer::ConnectionState>& lru,
                 const polytick::TickerPtr& hub, rt::Clock& clock) {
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

  // Every capture but the last runs on a task of its own; the run loop waits
  // for their captures to end before it closes the queues they feed.
  rt::WaitGroup captures;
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
      captures.add();
      rt::Go("capture", [sn, hub, subscription, name = dev.Name, &captures, &clock] {
        auto sub = hub->DrySubscribe(subscription);
        sn->Run();
        sub->Unsubscribe();
        captures.done();
        clock.SleepFor(std::chrono::seconds(10));
        log::Println("Forcing exit from", name, "sniffer");
        rt::Exit(0);
      });
    } else {
      auto sub = hub->DrySubscribe(subscription);
      sn->Run();
      sub->Unsubscribe();
    }
  }
  captures.wait();
}

}  // namespace

void RunSnifferAgent(const std::string& buildStamp, bool measureConnectionLatency,
                     sniffer::TcpConnectionHandlerFactory handlerFactory) {
  (void)buildStamp;
  (void)measureConnectionLatency;  // never measured by this agent
  rt::Clock& clock = *RunLoopClock;
  const std::string name = Config.Name;
  const std::string version = Config.Version.String();

  // 1. One agent per host id, unless a supervisor manages instances itself.
  if (!options::IsSupervisorChild()) {
    if (locking::LockProcess(Options.lock_dir, gofmt::Sprintf("%s_%d", name, Options.host_id))) {
      static const char kMsg[] = "another instance appears to be running\n";
      (void)!::write(2, kMsg, sizeof kMsg - 1);
      rt::Exit(5);
    }
  }

  // 2-3.
  polytick::TickerPtr hub = polytick::New(std::chrono::seconds(1), std::chrono::seconds(1), clock);
  log::Printf("%s", startupLine());

  // 15. Consumer of the query events.
  auto eventsDrained = rt::MakeChan<rt::Unit>(0);
  rt::Go("QueryEvents", [events = QueryEvents, eventsDrained] { drainQueryEvents(events, eventsDrained); });

  // 18. Connection events; nothing counts them in this build, so they are drained.
  auto lruChannel = rt::MakeChan<sniffer::ConnectionState>(64);
  rt::Go("SnifferEvents", [lruChannel] {
    while (lruChannel->recv()) {
    }
  });

  // 22. Capture.
  if (!Options.dump_file.empty()) {
    captureFile(handlerFactory, lruChannel);
  } else {
    captureLive(handlerFactory, lruChannel, hub, clock);
  }

  // Shutdown. Every capture task has ended and every connection task has
  // been waited for, so nothing hands over an event after the close.
  QueryEvents->close();
  lruChannel->close();
  eventsDrained->recv();

  hub->Stop();
  rt::Go("ExitTimer", [hub, name, version, &clock] {
    clock.SleepFor(std::chrono::seconds(4));
    std::vector<std::string> open;
    for (const auto& [sub, n] : hub->DroppedDetails()) {
      if (sub != "ticker") open.push_back(sub);
    }
    if (!open.empty()) {
      log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", name, version, open);
    } else {
      log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", name, version);
    }
    rt::Exit(0);
  });
  hub->FinishCh()->recv();
  log::Printf("%s version %s exiting main", name, version);
}

}  // namespace qx::snifferagent
