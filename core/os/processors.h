// The processors the process's threads may run on.
#pragma once

#include <sys/types.h>

#include <vector>

#include "core/runtime/error.h"

namespace qx::os {

// The processors a thread of this process may run on (0: the calling
// thread), in ascending order; none when they cannot be read.
std::vector<int> ProcessorsOf(pid_t tid = 0);

// Restricts the calling thread (and the threads it makes later) to `cpus`
// (none: nothing changes).
rt::Error RunThisThreadOn(const std::vector<int>& cpus);

}  // namespace qx::os
