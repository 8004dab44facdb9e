// The one way the process ends on purpose, from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace qx::rt {

class Clock;

// Registers a hook that Exit runs before the process ends (flushing the log,
// the CSV query log). Hooks run in registration order on the exiting thread.
void AddExitHook(std::function<void()> hook);

// Ends the process with `status`. The first caller wins: it runs the hooks
// (bounded: if they take longer than two seconds the process ends anyway) and
// then calls _exit. Every later caller blocks until the process is gone.
[[noreturn]] void Exit(int status);

// How long an exit may spend on its last words (a log line, printed text)
// before the process ends anyway: a log, terminal or pipe that blocks must
// not keep an ending process alive.
inline constexpr std::chrono::seconds kExitGuardDelay{5};

// Arms the guard of an exit that writes before it calls Exit: the process
// ends with `status` kExitGuardDelay from now unless an exit is under way by
// then (that exit wins; it is bounded itself). Call it right before the
// writing. Cheap; arming it more than once is harmless.
void ArmExit(int status);

// The test seams below stay process-wide because the exit is: signal
// handlers, every task's escaping fault, fatal log lines and timers all end
// the process through this one path, which no caller could be handed.

// For tests: the clock of the guard (none: the real clock). The guard of a
// test round never fires into a later round (see SetExitFuncForTest).
void SetExitGuardClockForTest(Clock* clock);

// For tests: replaces _exit by a function that records the status and
// returns to the caller of the replacement instead. Not for production use.
// Also starts a new round: the next Exit call is a first caller again.
void SetExitFuncForTest(std::function<void(int)> fn);

// For tests: how many Exit calls of the current round have come to rest
// (the first one after running the hooks and the replacement, later ones at
// once). Their threads stay parked, as they would until the process ended.
int ExitCallsParkedForTest();

}  // namespace qx::rt
