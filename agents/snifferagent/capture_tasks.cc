/*
 * Builds the capture stage of the sniffer agent's run loop, either from a dump file or live from
 * network devices. captureFile runs one sniffer on the calling thread. captureLive keeps only the
 * devices whose bindings resolved, starts the watchdog task and one packet-statistics task per
 * device, runs every capture but the last as a table task, and runs the last on the calling
 * thread. All sniffers push connection events into the shared q.lruChannel, and the "sniffer.Run"
 * check-in records the start and the exit. Each capture task holds the kCaptures shutdown stage
 * until its capture ends, then forces the process to exit 10 s later.
 */
#include "agents/snifferagent/capture_tasks.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/checkin/send.h"
#include "agents/proto/tcp/sniffer/capture_devices.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/proto/tcp/sniffer/watchdog/watchdog.h"
#include "agents/snifferagent/agent_options.h"
#include "agents/snifferagent/run_sniffer_agent.h"
#include "agents/snifferagent/settings.h"
#include "agents/snifferagent/task_settings.h"
#include "core/runtime/exit.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"

namespace qx::snifferagent {

namespace {

// The devices to capture: those whose bindings resolved. When none did, the
// agent waits 60 s (unless dry-run) before it goes on to the shutdown.
std::vector<sniffer::Netdevice> captureDevices(rt::Clock& clock) {
  std::vector<sniffer::Netdevice> all =
      sniffer::GetCaptureDevices(Options.capture_device, Options.binding, Settings.support_ipv6, false);
  log::Printf("Capture devices (%d) can be: %v", all.size(), all);
  std::vector<sniffer::Netdevice> kept;
  for (const auto& d : all) {
    // A device is kept only when it reported no error and at least one bind resolved on it.
    if (!d.Err && !d.Binds.empty()) kept.push_back(d);
  }
  // The second log line appears only when some devices were dropped; otherwise the first line
  // already listed them all.
  if (kept.size() < all.size()) {
    if (kept.empty()) {
      log::Printf("No capture device matched binding=%s", Options.binding);
      if (!Options.dry_run) clock.SleepFor(std::chrono::seconds(60));
    } else {
      log::Printf("Capture devices (%d) will be: %v", kept.size(), kept);
    }
  }
  return kept;
}

// The watchdog re-resolves the binding as written on the configured device
// (or the default list) and ends the agent when the picture changes or
// traffic stops; the shutdown's close of its quit queue ends it.
TaskSpec watchdogTask(const RunQueues& q, const RunContext& run) {
  // Left empty when no capture device was named. The list is copied into the body, so the task
  // owns it after captureLive returns.
  std::vector<std::string> watchdogDevices;
  if (!Options.capture_device.empty()) watchdogDevices.push_back(Options.capture_device);
  sniffer::WatchdogDeps watchdogDeps;
  watchdogDeps.clock = run.clock;
  return {.name = "Watchdog",
          .body =
              [watchdogDevices, binding = Settings.raw_binding, ipv6 = Settings.support_ipv6,
               quit = q.quitNetWatchdog, noTraffic = noTrafficCallback(q, run), watchdogDeps](TaskEnv&) {
                sniffer::Watchdog(watchdogDevices, binding, ipv6, *quit, noTraffic, watchdogDeps);
              },
          .stage = ShutdownStage::kQueryEvents,
          .stop = [quit = q.quitNetWatchdog] { quit->close(); }};
}

// A device's capture statistics; only the first device's also carry the
// capture's host totals. The task ends at the first tick after the capture
// has stopped, or with the hub.
TaskSpec packetStatsTask(const sniffer::TcpConnectionSnifferPtr& sn, const std::string& device, const RunQueues& q,
                         const queryagent::SelfTelemetrySettings& selfTelemetry, bool first) {
  // One name serves as task name, check-in and tick subscription, so each device gets its own of
  // each.
  const std::string statsName = queryagent::kSamplePacketStatsPrefix + telemetry::ScrubMetricNameComponent(device);
  return {.name = statsName,
          .kind = TaskKind::kRobust,
          .checkin = statsName,
          .tick = statsName,
          .body = [sn, device, stats = q.stats, settings = selfTelemetry, first](TaskEnv& env) {
            // The packet counts are sampled on every tick of this task's subscription; only the
            // task with first set adds host totals.
            queryagent::SamplePacketStats(device, queryagent::SnifferPacketStats(sn), env.tick->C(), *stats, first,
                                          settings);
          }};
}

}  // namespace

void requireCaptureDevice() {
  // No check is needed when reading a dump file or when no device was named.
  if (!Options.dump_file.empty() || Options.capture_device.empty()) return;
  if (rt::Error err = sniffer::CheckCaptureDevice(Options.capture_device)) log::Fatalf("%s", err.String());
}

void captureFile(const sniffer::TcpConnectionHandlerFactory& factory, const RunQueues& q, const RunContext& run) {
  log::Printf("creating %s sniffer agent for file: %s", Config.Name, Options.dump_file);
  // Each sniffer gets fresh settings, but connectionEvents always points at the one shared
  // channel.
  sniffer::SnifferSettings s = snifferSettings();
  s.connectionEvents = q.lruChannel;
  auto [sn, err] = sniffer::NewTcpDumpSniffer(Options.dump_file, Options.binding, s, factory);
  if (err) log::Fatalf("error creating sniffer: %s", err.String());
  run.checkins->Update("sniffer.Run", checkin::kStarted, "");
  // Blocks until the file is exhausted or the capture stops; only then is the exited check-in
  // written.
  sn->Run();
  run.checkins->Update("sniffer.Run", checkin::kExited, "");
}

void captureLive(const sniffer::TcpConnectionHandlerFactory& factory, const RunQueues& q, const RunContext& run,
                 const polytick::TickerPtr& hub, TaskTable& tasks,
                 const queryagent::SelfTelemetrySettings& selfTelemetry) {
  const std::vector<sniffer::Netdevice> kept = captureDevices(*run.clock);
  // Started before any sniffer exists, so the watchdog runs even when no device was kept. With n
  // == 0 the loop below never runs and captureLive returns at once.
  tasks.Go(watchdogTask(q, run));
  const size_t n = kept.size();
  for (size_t i = 0; i < n; ++i) {
    const sniffer::Netdevice& dev = kept[i];
    log::Printf("creating %s sniffer agent for device %d of %d: %v", Config.Name, i + 1, n, dev);
    sniffer::SnifferSettings s = snifferSettings();
    s.connectionEvents = q.lruChannel;
    auto [sn, err] = sniffer::NewTcpConnectionSniffer(dev, s, factory);
    if (err) log::Fatalf("error creating sniffer: %s", err.String());
    // Only i == 0 carries host totals. For example, with three devices only device 1's statistics
    // include them.
    tasks.Go(packetStatsTask(sn, dev.Name, q, selfTelemetry, i == 0));
    // Only one started check-in is written, whatever the device count; the exited one comes from
    // the last capture.
    if (i == 0) run.checkins->Update("sniffer.Run", checkin::kStarted, "");
    const std::string subscription = "sniffer.Run." + dev.Name;
    // Devices 1..n-1 become tasks, and device n runs here and blocks the caller.
    if (i + 1 < n) {
      tasks.Go(CaptureTask(sn, subscription, dev.Name, *run.clock));
    } else {
      // The subscription is held for the whole blocking Run and released only after the exited
      // check-in.
      auto sub = hub->DrySubscribe(subscription);
      sn->Run();
      run.checkins->Update("sniffer.Run", checkin::kExited, "");
      sub->Unsubscribe();
    }
  }
}

std::function<void()> noTrafficCallback(const RunQueues& q, const RunContext& run) {
  return [client = run.client, sender = run.checkin, host = run.host, name = run.name, dryRun = run.dryRun,
          startupSent = q.startupSent] {
    // In dry-run nothing is sent and startupSent is not waited on.
    if (dryRun) return;
    // Waits for startupSent, so the no-traffic event never goes out before the startup event has
    // been sent.
    startupSent->recv();
    sender->SendNoTrafficEvent(*client, host, name);
  };
}

TaskSpec CaptureTask(sniffer::TcpConnectionSnifferPtr sn, const std::string& subscription, const std::string& device,
                     rt::Clock& clock) {
  // A zero-capacity channel used only as a signal: it is closed, never written.
  auto ended = rt::MakeChan<rt::Unit>(0);
  TaskSpec t;
  t.name = "capture";
  t.tick = subscription;
  t.dryTick = true;
  t.body = [sn = std::move(sn), ended, device, &clock](TaskEnv& env) {
    sn->Run();
    // The tick subscription is dropped before ended is closed, so the shutdown stage sees the
    // capture as finished only after that.
    env.tick->Unsubscribe();
    // Closing wakes every waitFor call blocked on recv.
    ended->close();
    // The capture on the run loop's thread ended with this one; the shutdown
    // normally ends the process long before this.
    clock.SleepFor(std::chrono::seconds(10));
    rt::ArmExit(0);  // the line below may block
    log::Println("Forcing exit from", device, "sniffer");
    rt::Exit(0);
  };
  t.stage = ShutdownStage::kCaptures;
  // The kCaptures shutdown stage blocks here until this body has finished Run.
  t.waitFor = [ended] { ended->recv(); };
  return t;
}

}  // namespace qx::snifferagent
