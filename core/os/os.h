// Thin wrappers over the file system calls the agent needs, with error texts
// in the form operators know from the agent's logs: "<op> <path>: <reason>".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qx::os {

// Text of a system error number, lower-case as in "no such file or directory".
std::string ErrnoText(int err);
// "<op> <path>: <ErrnoText(err)>".
std::string PathError(std::string_view op, std::string_view path, int err);

// Target of a symbolic link, cut at its first zero byte. On failure: no value
// and *err (when given) names "readlink" and the path. Targets longer than
// 64 KiB are refused rather than grown without bound.
std::optional<std::string> Readlink(const std::string& path, std::string* err = nullptr);

// Whole content of a file, at most max_bytes of it (the rest is not read).
// On failure: no value and *err names "open" or "read" and the path.
std::optional<std::string> ReadFile(const std::string& path, size_t max_bytes, std::string* err = nullptr);

// Creates the directory and any missing parents with the given permissions.
// An existing directory is fine; an existing non-directory on the way is
// "mkdir <that path>: not a directory". Returns the error text, or nothing.
std::optional<std::string> MkdirAll(const std::string& path, unsigned mode);

}  // namespace qx::os
