// Worker tasks that survive their own faults.
#pragma once

#include <functional>
#include <string>

namespace qx::snifferagent {

// Starts `body` as a new task named `name` under the robust task runner with
// the limits ConfigInit set (Settings.robustly_options): a fault restarts it
// until the failure rate exceeds them. Returns at once.
void GoRobust(const std::string& name, std::function<void()> body);

}  // namespace qx::snifferagent
