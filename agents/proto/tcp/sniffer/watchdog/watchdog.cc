#include "agents/proto/tcp/sniffer/watchdog/watchdog.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "agents/proto/tcp/sniffer/capture_devices.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/sys/ps/bindings.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/exit.h"
#include "core/runtime/fault.h"
#include "core/runtime/select.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::sniffer {

namespace {

// Takes an activity flag from 1 to 0; answers whether it was set.
bool take(std::atomic<uint32_t>& flag) {
  uint32_t set = 1;
  return flag.compare_exchange_strong(set, 0);
}

}  // namespace

std::vector<std::string> getDeviceList(const std::vector<std::string>& devices) {
  if (!devices.empty()) return devices;
  std::vector<std::string> d = NetworkDevices();
  std::sort(d.begin(), d.end());
  return d;
}

std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& binding,
                                   bool supportIPv6, HostNetwork& net, const common::HostResolver& resolve) {
  const std::vector<std::string> list = getDeviceList(devices);
  const std::optional<ps::Bindings> parsed = ps::ParseBindings(binding, true, resolve);
  if (!parsed) return "";
  const std::string binds = parsed->GetBinds();
  std::string text;
  for (const std::string& device : list) {
    const Netdevice nd = DenormalizeBindings(binds, supportIPv6, true, device, net);
    if (nd.Binds.empty()) continue;
    text += device + "-";
    for (const TCPAddr& b : nd.Binds) text += b.String() + "-";
  }
  return text;
}

namespace {

// Why the captures must restart after this interval's resolution of the
// bindings, or empty. previous is the first resolution that found any;
// retry counts the intervals in a row that found none.
std::string bindingsChange(const std::vector<std::string>& devices, const std::string& binding, bool supportIPv6,
                           std::string& previous, const std::string& current, int& retry) {
  if (previous.empty()) {
    if (!current.empty()) {
      previous = current;
      retry = 0;
    } else if (++retry >= kWatchdogMaxUnresolved) {
      return "Could not resolve bindings";
    }
    return {};
  }
  if (current == previous) {
    retry = 0;
    return {};
  }
  if (!current.empty()) {
    return gofmt::Sprintf("Bindings (%v/%s/%t) changed from {%s} to {%s}", devices, binding, supportIPv6, previous,
                          current);
  }
  if (++retry >= kWatchdogMaxUnresolved) {
    return gofmt::Sprintf("Bindings (%v/%s/%t) changed from {%s} to {%s}", devices, binding, supportIPv6, previous,
                          "unresolvable");
  }
  return {};
}

// Waits until `next` or until the run loop asks the watchdog to quit (true).
bool waitInterval(rt::Clock& clock, rt::WallTime next, rt::Chan<int>& quitNetWatchdog) {
  rt::ChanPtr<rt::Unit> tick = clock.After(next - clock.Now());
  bool quit = false;
  rt::Select()
      .recv<int>(quitNetWatchdog, [&](std::optional<int>) { quit = true; })
      .recv<rt::Unit>(*tick, [](std::optional<rt::Unit>) {})
      .wait();
  return quit;
}

// Why the agent must end for want of traffic after this interval, or empty;
// inactivityMinutes counts the intervals in a row without it. Traffic counts
// only when both directions were seen since the last interval; the request
// flag is taken only once a response was.
std::string inactivity(uint32_t& inactivityMinutes) {
  if (take(sniffedResponse) && take(sniffedRequest)) {
    inactivityMinutes = 0;
  } else if (++inactivityMinutes >= kWatchdogMaxInactiveMinutes) {
    return gofmt::Sprintf("No sniffer activity in %d minutes, forcing agent exit", inactivityMinutes);
  } else {
    log::Debugln("Network watchdog inactivityMinutes =", inactivityMinutes);
  }
  return {};
}

}  // namespace

void Watchdog(const std::vector<std::string>& devices, const std::string& binding, bool supportIPv6,
              rt::Chan<int>& quitNetWatchdog, std::function<void()> aboutToExitDueToInactivity,
              const WatchdogDeps& deps) {
  rt::Clock& clock = deps.clock != nullptr ? *deps.clock : rt::RealClock();
  HostNetwork& net = deps.net != nullptr ? *deps.net : SystemNetwork();
  const common::HostResolver resolve = deps.resolve ? deps.resolve : common::PlatformResolve;
  const std::function<void()> stopCaptures = deps.stopCaptures ? deps.stopCaptures : nukeAllSniffers;
  const std::function<void(int)> exit = deps.exit ? deps.exit : [](int status) { rt::Exit(status); };

  // Once the exit timer is armed the process is ending: a fault then ends it at once.
  bool killAgentOnPanic = false;
  auto armExitTimer = [&](rt::Duration d) {
    killAgentOnPanic = true;
    clock.AfterFunc(d, [exit] { exit(0); });
  };
  // On a task of its own, so that the watchdog never waits on a capture loop.
  auto stopEveryCapture = [&] { rt::Go("nukeAllSniffers", stopCaptures); };

  try {
    std::string previous = computeCurrentBindings(devices, binding, supportIPv6, net, resolve);
    int retry = 0;
    uint32_t inactivityMinutes = 0;
    rt::WallTime next = clock.Now() + kWatchdogInterval;
    log::Debugf("Network watchdog started");

    for (;;) {
      if (waitInterval(clock, next, quitNetWatchdog)) {
        log::Debugf("Network watchdog was asked to quit");
        armExitTimer(kWatchdogQuitExitDelay);
        stopEveryCapture();
        return;
      }
      // The next interval; intervals missed while resolving are skipped.
      const rt::WallTime now = clock.Now();
      do {
        next += kWatchdogInterval;
      } while (next <= now);

      const std::string current = computeCurrentBindings(devices, binding, supportIPv6, net, resolve);
      std::string m = bindingsChange(devices, binding, supportIPv6, previous, current, retry);

      const std::string idle = aboutToExitDueToInactivity ? inactivity(inactivityMinutes) : std::string();
      if (!idle.empty()) m = idle;
      if (m.empty()) continue;

      log::Warnf("%s", m);
      armExitTimer(kWatchdogExitDelay);
      if (!idle.empty()) aboutToExitDueToInactivity();
      stopEveryCapture();
      quitNetWatchdog.recv();  // the run loop's shutdown closes it
      log::Debugf("BreakLoop worked");
      return;
    }
  } catch (...) {
    const std::exception_ptr fault = std::current_exception();
    log::Warnln("Network watchdog fault:", rt::Describe(fault), rt::StackOf(fault));
    if (killAgentOnPanic) exit(0);
  }
}

}  // namespace qx::sniffer
