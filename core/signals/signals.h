// Delivery of the standard termination signals (SIGHUP, SIGINT, SIGTERM) to
// one task.
//
// Contract: program entry calls InstallStandardSignals first. Until a task
// takes the signals, one of them ends the process at once, as the
// platform's default action does (start-up never holds one back, whatever it
// waits for: a configuration fetch, a log write that blocks). The one task
// running HandleStandardSignals then takes them with sigwaitinfo: from the
// moment it is ready, the handler forwards a signal that lands on any other
// thread to it. Threads started after that should block the signals
// (BlockStandardSignals on the thread that starts them), so that they are
// not interrupted on the way.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "core/runtime/error.h"

namespace qx::signals {

// The signals handled, in this order.
inline constexpr std::array<int, 3> StandardSignals = {1 /* SIGHUP */, 2 /* SIGINT */, 15 /* SIGTERM */};

// Installs the process-wide handler of the standard signals: until a task
// takes them, a signal has the effect the process started with (the
// default action, ending the process with that signal; one inherited as
// ignored stays ignored); afterwards it goes to the taking task.
rt::Error InstallStandardSignals();

// Blocks the standard signals in the calling thread; threads started by it
// afterwards inherit the mask.
rt::Error BlockStandardSignals();

// Takes the standard signals one at a time and calls cb with each, on the
// calling task; never returns. `ready` (optional) is called once the task
// takes them. A signal that arrives while cb runs waits (one of each kind;
// more of the same kind are merged) until cb returns.
[[noreturn]] void HandleStandardSignals(const std::function<void(int)>& cb,
                                        const std::function<void()>& ready = {});

// A signal's text form as Go prints it: "hangup", "interrupt", "terminated",
// ... for the signals Linux defines, "signal N" otherwise.
std::string SignalString(int sig);

}  // namespace qx::signals
