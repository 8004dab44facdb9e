// Thin wrappers over the file system calls the agent needs, with error texts
// in the form operators know from the agent's logs: "<op> <path>: <reason>".
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/os/unique_fd.h"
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

// MkdirAll for a directory the agent writes files into as root (the log
// directory): the directory itself is never reached through a symbolic link.
// A link at `path`, whatever it points to, is "mkdir <path>: is a symbolic
// link"; parents are resolved as usual (/var/log may well be a link).
rt::Error MkdirAllNoFollow(const std::string& path, unsigned mode);

// How OpenRegular opens a file.
struct OpenSpec {
  int flags = 0;              // open(2)'s access and creation flags: O_RDONLY, O_WRONLY | O_CREAT | O_EXCL, ...
  unsigned mode = 0;          // permissions of a file it creates
  bool follow_links = false;  // only for files read, never for files written
};

// Opens a file an operator named (a log, the lock, the CSV query log, a
// profile, a configuration file) as a process running as root must: never
// through a symbolic link unless follow_links allows it, without waiting on a
// FIFO or device, and only when it is a regular file. Answers the
// descriptor, close-on-exec and in blocking mode. Errors read "open <path>:
// <reason>" ("stat", "fcntl" for those calls); a file that is not regular is
// "open <path>: not a regular file", with ErrNotRegular as its cause, and a
// link that is not followed "open <path>: is a symbolic link". The file's
// status goes to *st when given.
rt::Result<UniqueFd> OpenRegular(const std::string& path, const OpenSpec& spec, struct stat* st = nullptr);

// Opens a file to append to (OpenRegular with O_WRONLY | O_APPEND | O_CREAT):
// created with `mode` when missing. An existing file is also refused unless
// it is owned by this process's user and has a single link: a file of
// someone else's (a world-writable one left in place, or a hard link to a
// file elsewhere) would otherwise receive the lines with root's rights.
rt::Result<UniqueFd> OpenAppend(const std::string& path, unsigned mode, struct stat* st = nullptr);

// The cause of OpenRegular's refusal of what is not a regular file.
const rt::Error& ErrNotRegular();

}  // namespace qx::os
