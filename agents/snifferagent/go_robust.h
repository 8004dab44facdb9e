// Worker tasks that survive their own faults.
#pragma once

#include <functional>
#include <string>

#include "agents/snifferagent/settings.h"
#include "robustly/robustly.h"

namespace qx::snifferagent {

// Starts `body` as a new task named `name` under the robust task runner with
// `opts`, by default the limits ConfigInit set: a fault restarts it until
// the failure rate exceeds them. Returns at once.
void GoRobust(const std::string& name, std::function<void()> body,
              const robustly::RunOptions& opts = Settings.robustly_options);

}  // namespace qx::snifferagent
