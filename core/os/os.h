// Thin wrappers over the file system calls the agent needs, with error texts
// in the form operators know from the agent's logs: "<op> <path>: <reason>".
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/runtime/error.h"

namespace qx::os {

// "<op> <path>: <rt::ErrnoText(err)>".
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

// Opens a file an operator named (a log, the CSV query log) to append to, as
// a process running as root must: created with `mode` when missing, never
// through a symbolic link, without waiting on a FIFO or device. An existing
// file is refused unless it is a regular file owned by this process's user
// with a single link: a file of someone else's (a world-writable one left in
// place, or a hard link to a file elsewhere) would otherwise receive the
// lines with root's rights. Answers the descriptor, in blocking mode. Errors
// name the call ("open", "stat", "fcntl") and the path; a file that is not
// regular has ErrNotRegular as its cause. The file's status goes to *st
// when given.
rt::Result<int> OpenAppend(const std::string& path, unsigned mode, struct stat* st = nullptr);

// The cause of OpenAppend's refusal of what is not a regular file.
const rt::Error& ErrNotRegular();

}  // namespace qx::os
