// Thin wrappers over the file system calls the agent needs, with error texts
// in the form operators know from the agent's logs: "<op> <path>: <reason>".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/runtime/error.h"

namespace qx::os {

// Text of a system error number, lower-case as in "no such file or directory".
std::string ErrnoText(int err);
// "<op> <path>: <ErrnoText(err)>".
std::string PathError(std::string_view op, std::string_view path, int err);

// Target of a symbolic link, cut at its first zero byte. The error names
// "readlink" and the path. Targets longer than 64 KiB are refused rather than
// grown without bound.
rt::Result<std::string> Readlink(const std::string& path);

// Whole content of a file, at most max_bytes of it (the rest is not read).
// The error names "open" or "read" and the path.
rt::Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// Creates the directory and any missing parents with the given permissions.
// An existing directory is fine; an existing non-directory on the way is
// "mkdir <that path>: not a directory".
rt::Error MkdirAll(const std::string& path, unsigned mode);

}  // namespace qx::os
