#include "agents/common/fatal.h"

#include <unistd.h>

#include "core/runtime/clock.h"
#include "core/runtime/exit.h"
#include "core/runtime/fault.h"
#include "log/log.h"

namespace qx::common {

void logFatal(const std::string& input, const log::SourceLocation& loc) {
  // The level part is written here, so the line carries the process id
  // whatever the configured level.
  log::OutputFatalText(gofmt::Sprintf("[%s] pid[%d] %s", log::LevelString(log::FATAL), getpid(), input), loc);
}

namespace detail {

[[noreturn]] void FatalExit(int exitcode, const std::string& line, const log::SourceLocation& loc) {
  try {
    rt::ArmExit(exitcode);
    logFatal(line, loc);
  } catch (...) {
    // The exit below must happen however the writing ends.
  }
  rt::Exit(exitcode);
}

}  // namespace detail

[[noreturn]] void CatchPanic(const std::exception_ptr& fault) {
  constexpr int kPanicStatus = 125;
  try {
    rt::ArmExit(kPanicStatus);
    std::string what = rt::Describe(fault);
    std::string stack = rt::StackOf(fault);
    if (stack.empty()) stack = rt::CurrentStack(1);
    logFatal(gofmt::Sprintln("PANIC:", what, stack));
  } catch (...) {
  }
  rt::Exit(kPanicStatus);
}

}  // namespace qx::common
