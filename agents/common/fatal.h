// Status-coded fatal exits and the last-resort catch of program entry.
#pragma once

#include <chrono>
#include <exception>
#include "log/log.h"
#include <string>

#include "core/gofmt/gofmt.h"
#include "core/runtime/exit.h"

namespace qx::common {

// How long a fatal exit waits for its log line before it ends the process
// anyway (a hung log file, syslog or terminal must not keep it alive).
// The same guard as every other exit that writes first (rt::ArmExit).
inline constexpr std::chrono::seconds kFatalSafetyDelay = rt::kExitGuardDelay;

namespace detail {
[[noreturn]] void FatalExit(int exitcode, const std::string& line, const log::SourceLocation& loc);
}

// Writes "[FATAL] pid[N] <values>" (values as Go's Sprintln forms them) and
// ends the process with `exitcode`. Usage: common::Fatalln(3, "api-token flag required.");
template <class... A>
struct Fatalln {
  [[noreturn]] Fatalln(int exitcode, const A&... a, log::SourceLocation loc = log::SourceLocation::current()) {
    std::string line;
    try {
      line = gofmt::Sprintln(a...);
    } catch (...) {
      line = "\n";
    }
    detail::FatalExit(exitcode, line, loc);
  }
};
template <class... A>
Fatalln(int, const A&...) -> Fatalln<A...>;

// Writes one "[FATAL] pid[N] <input>" line through the logger, whatever the
// configured level; like every FATAL line it also goes to standard error
// when the log goes elsewhere, and at DISABLED to standard error only. `input`
// ends with its own line break. `loc` is the position shown at log level 7.
void logFatal(const std::string& input, const log::SourceLocation& loc = log::SourceLocation::current());

// The last-resort catch of the main thread: logs "PANIC: <fault> <stack>"
// and ends the process with status 125. Call it from a catch block around
// program entry with std::current_exception().
[[noreturn]] void CatchPanic(const std::exception_ptr& fault);

}  // namespace qx::common
