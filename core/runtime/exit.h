// The one way the process ends on purpose, from any thread.
#pragma once

#include <functional>

namespace qx::rt {

// Registers a hook that Exit runs before the process ends (flushing the log,
// the CSV query log). Hooks run in registration order on the exiting thread.
void AddExitHook(std::function<void()> hook);

// Ends the process with `status`. The first caller wins: it runs the hooks
// (bounded: if they take longer than two seconds the process ends anyway) and
// then calls _exit. Every later caller blocks until the process is gone.
[[noreturn]] void Exit(int status);

// For tests: replaces _exit by a function that records the status and
// returns to the caller of the replacement instead. Not for production use.
void SetExitFuncForTest(std::function<void(int)> fn);

}  // namespace qx::rt
