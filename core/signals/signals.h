// Delivery of the standard termination signals (SIGHUP, SIGINT, SIGTERM) to
// one task.
//
// Contract: program entry calls BlockStandardSignals first, before any
// thread exists, so that every thread inherits a mask that blocks them; the
// signals then stay pending until the one task running HandleStandardSignals
// takes them with sigwaitinfo. As a safety net for a thread that does not
// block them (one started before program entry, or a library thread that
// sets its own mask), HandleStandardSignals also installs a handler that
// forwards such a signal to the taking task, so a standard signal never
// takes its default action once a task handles them.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "core/runtime/error.h"

namespace qx::signals {

// The signals handled, in this order.
inline constexpr std::array<int, 3> StandardSignals = {1 /* SIGHUP */, 2 /* SIGINT */, 15 /* SIGTERM */};

// Blocks the standard signals in the calling thread; threads started by it
// afterwards inherit the mask.
rt::Error BlockStandardSignals();

// Takes the standard signals one at a time and calls cb with each, on the
// calling task; never returns. A signal that arrives while cb runs waits
// (one of each kind; more of the same kind are merged) until cb returns.
[[noreturn]] void HandleStandardSignals(const std::function<void(int)>& cb);

// A signal's text form as Go prints it: "hangup", "interrupt", "terminated",
// ... for the signals Linux defines, "signal N" otherwise.
std::string SignalString(int sig);

}  // namespace qx::signals
