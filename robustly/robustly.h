// Keeps a worker task alive: runs its function again after a fault, until
// the faults come too fast for too long.
#pragma once

#include <functional>
#include <string>

#include "core/runtime/clock.h"

namespace qx::robustly {

// Where "[robustly] ..." lines go.
using StackWriter = std::function<void(const std::string&)>;
// Standard error with the date and time prefix, whatever the log level and
// log type say.
void WriteStderrWithDate(const std::string& text);

struct RunOptions {
  double RateLimit = 1.0;                      // tolerated faults per second; 0 means 1.0
  rt::Duration Timeout = std::chrono::seconds(1);  // how long the rate may stay above the limit; 0 means 1 s
  bool PrintStack = false;                     // write each caught fault with its stack
  rt::Duration RetryDelay{0};                  // pause before each restart
  StackWriter Output{};                        // where PrintStack writes; none: WriteStderrWithDate
};

// Runs fn until it returns normally and returns the number of faults caught
// on the way. When the failure rate stays above the limit past the timeout,
// throws rt::Fault("giving up after ...") which the runner does not catch.
int Run(const std::function<void()>& fn, const RunOptions* opts = nullptr, rt::Clock& clock = rt::RealClock());

}  // namespace qx::robustly
