// The processors the process's threads may run on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "core/runtime/error.h"

namespace qx::os {

// The processors a thread of this process may run on (0: the calling
// thread), in ascending order; none when they cannot be read.
std::vector<int> ProcessorsOf(pid_t tid = 0);

// n of those the calling thread may run on: the one it runs on and the next
// ones of its set, in ascending order. None when n is 0 or not below the
// number allowed (nothing to restrict).
std::vector<int> PickProcessors(size_t n);

// Restricts every thread of the process, and so every thread made later, to
// `cpus` (none: nothing changes). Tasks that hand data to each other then
// meet in the same processors' caches instead of moving every hand-over, and
// the wake-up that goes with it, from one processor to another.
rt::Error RunOnProcessors(const std::vector<int>& cpus);

// The same for the calling thread alone (and the threads it makes later).
rt::Error RunThisThreadOn(const std::vector<int>& cpus);

}  // namespace qx::os
