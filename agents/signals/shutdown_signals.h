// The agent's answer to SIGHUP, SIGINT and SIGTERM: tell the vendor API that
// the agent stops (an "Agent Shutdown" event), wait at most 5.5 s for that,
// log one line and end the process with status 0.
//
// The exit goes through rt::Exit, so the exit hooks run first (the CSV query
// log is flushed there); the ordered shutdown of the run loop is not run.
// Only the first signal is handled: the process ends while handling it, and
// later signals stay pending.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api-client/api_client.h"
#include "core/runtime/clock.h"
#include "core/signals/signals.h"

namespace qx::signals {

// How long the shutdown event may take before the process ends anyway.
inline constexpr std::chrono::milliseconds kShutdownEventLimit{5500};

// Handles one signal as above. The event is sent with `client` alone (no
// check-in set-up is needed); `clock` times the 5.5 s limit.
[[noreturn]] void HandleSignal(int sig, std::shared_ptr<api_client::Client> client, uint64_t hostId,
                               const std::string& name, const std::string& version, rt::Clock& clock = rt::RealClock());

// The signal task: takes the standard signals (core/signals) and handles the
// first with HandleSignal; never returns. `ready` (optional) is called once
// the task takes them: until then a signal ends the process at once (program
// entry installed that with InstallStandardSignals).
[[noreturn]] void HandleStandardSignals(std::shared_ptr<api_client::Client> client, uint64_t hostId,
                                        const std::string& name, const std::string& version,
                                        rt::Clock& clock = rt::RealClock(),
                                        const std::function<void()>& ready = {});

}  // namespace qx::signals
