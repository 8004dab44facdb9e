// Operating-system facts the agent checks at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qx::sys {

// 0 means no privilege needed; every other level means root.
using Privilege = uint8_t;

// True for level 0; otherwise true exactly when the effective user id is 0.
bool CurrentProcessHasPrivileges(Privilege level);

// The kernel release from /proc/sys/kernel/osrelease, up to its first line
// break. On a read error: no value and *err (when given) holds the error.
std::optional<std::string> GetOsRelease(std::string* err = nullptr);

// The same from another file (tests).
std::optional<std::string> GetOsReleaseFrom(const std::string& path, std::string* err = nullptr);

}  // namespace qx::sys
