// How the process's allocator treats large blocks.
#pragma once

#include <cstddef>

namespace qx::rt {

// Blocks of this size or more come from the system and go back to it when
// freed.
inline constexpr size_t kLargeBlockBytes = 4 << 20;

// Fixes the allocator's threshold for large blocks at kLargeBlockBytes. By
// default glibc raises it to the largest block freed so far, and large blocks
// freed afterwards stay in the arena of the task that allocated them: tasks
// that each decoded one huge frame body would keep a copy each for the rest
// of the process's life. Call once at start-up, before tasks start.
void ReturnLargeBlocksToTheSystem();

}  // namespace qx::rt
