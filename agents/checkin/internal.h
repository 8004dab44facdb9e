// What the check-in sender shares with the task table; not for other packages.
#pragma once

#include <mutex>
#include <vector>

#include "agents/checkin/checkin.h"

namespace qx::checkin::detail {

// checkin.mux: guards the table and the check-in data.
std::mutex& mux();
// Every entry of the table; mux must be held.
std::vector<TaskStatus> SnapshotLocked();

}  // namespace qx::checkin::detail
