// The capture watchdog. Beside a live capture it re-resolves the bindings
// every minute and watches whether traffic flows. When the picture the
// capture started with is no longer true (the resolved bindings changed, or
// stay unresolvable for 15 minutes, or no request and response was seen for
// 61 minutes) it logs why at WARN, stops every capture so that the run loop
// shuts down, and ends the process with status 0 20 s later in any case; the
// agent's supervisor then starts it afresh. It repairs nothing itself.
//
// The run loop starts it on a plain task of its own and closes the quit
// queue in its shutdown; the watchdog then stops every capture too and ends
// the process 10 s later unless the shutdown is faster.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agents/common/bindstr.h"
#include "agents/proto/tcp/sniffer/host_network.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"

namespace qx::sniffer {

// How often the bindings are re-resolved and the activity flags read.
inline constexpr rt::Duration kWatchdogInterval = std::chrono::seconds(60);
// Consecutive empty bindings texts after which they count as unresolvable.
inline constexpr int kWatchdogMaxUnresolved = 15;
// Consecutive intervals without both a request and a response that end the agent.
inline constexpr uint32_t kWatchdogMaxInactiveMinutes = 61;
// From the WARN line to the end of the process.
inline constexpr rt::Duration kWatchdogExitDelay = std::chrono::seconds(20);
// From the quit request to the end of the process.
inline constexpr rt::Duration kWatchdogQuitExitDelay = std::chrono::seconds(10);

// What the watchdog acts through; every empty field takes the real one.
struct WatchdogDeps {
  rt::Clock* clock = nullptr;          // the interval and the exit timer
  HostNetwork* net = nullptr;          // the interface table the bindings are resolved against
  common::HostResolver resolve;        // host names in the binding (common::PlatformResolve)
  std::function<void()> stopCaptures;  // nukeAllSniffers: breaks every capture loop
  std::function<void(int)> exit;       // rt::Exit, the one process exit
};

// The device list itself, or the default devices (NetworkDevices) sorted
// when it is empty.
std::vector<std::string> getDeviceList(const std::vector<std::string>& devices);

// The bindings as they resolve now: for each device (getDeviceList order)
// with at least one endpoint, its name, "-" and every endpoint's text
// followed by "-", e.g. "eth0-10.0.0.5:9042-lo-127.0.0.1:9042-". The
// binding text is parsed again with host names resolved; an invalid one, or
// one that resolves on no device, gives the empty text. Resolution is quiet.
std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& binding,
                                   bool supportIPv6, HostNetwork& net = SystemNetwork(),
                                   const common::HostResolver& resolve = common::PlatformResolve);

// Runs the watchdog on the calling task. devices: the configured capture
// device alone, or none for the default list; binding: the binding text as
// the user wrote it (container form included). aboutToExitDueToInactivity,
// when given, is called before the agent ends for lack of traffic; without
// it the inactivity rule is off.
//
// Log lines: DEBUG "Network watchdog started", "Network watchdog
// inactivityMinutes = <n>", "Network watchdog was asked to quit", "BreakLoop
// worked"; WARN "Bindings (<devices>/<binding>/<ipv6>) changed from {<old>}
// to {<new>}" (<new> is "unresolvable" after 15 empty results), "Could not
// resolve bindings", "No sniffer activity in 61 minutes, forcing agent exit".
//
// Returns once it has nothing left to do: after a quit request, or after it
// has stopped the captures and the run loop has closed the quit queue; the
// exit timer it armed still ends the process unless the shutdown does first.
// A fault inside it is logged at WARN; before the exit timer is armed the
// watchdog then stops, after it the process ends at once with status 0.
void Watchdog(const std::vector<std::string>& devices, const std::string& binding, bool supportIPv6,
              rt::Chan<int>& quitNetWatchdog, std::function<void()> aboutToExitDueToInactivity,
              const WatchdogDeps& deps = {});

}  // namespace qx::sniffer
