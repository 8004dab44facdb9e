// Operating-system facts the agent checks at start-up.
#pragma once

#include <cstdint>
#include <string>

#include "core/runtime/error.h"

namespace qx::sys {

// 0 means no privilege needed; every other level means root.
using Privilege = uint8_t;

// True for level 0; otherwise true exactly when the effective user id is 0.
bool CurrentProcessHasPrivileges(Privilege level);

// The kernel release from /proc/sys/kernel/osrelease, up to its first line
// break, or the read error.
rt::Result<std::string> GetOsRelease();

// The same from another file (tests).
rt::Result<std::string> GetOsReleaseFrom(const std::string& path);

}  // namespace qx::sys
