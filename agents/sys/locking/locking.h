// Single-instance lock: one agent per program name and host id. The lock is
// an exclusive flock on an empty file in the lock directory, held for the
// life of the process and released by the kernel when the process ends, so
// a file left behind by an agent that died does not block the next one.
#pragma once

#include <string>

#include "core/runtime/error.h"

namespace qx::locking {

// Creates `dir` (and parents, mode 0755; failure is fatal, status 1), opens
// or creates dir/base (mode 0400) and takes the lock. Returns the error of
// the open or of the lock, or no error when this process now holds it. The
// file is never opened through a symbolic link, so a link planted in the
// lock directory cannot make root create or truncate a file elsewhere; it is
// opened without blocking and refused unless it is a regular file, so a
// planted FIFO or device fails the lock instead of hanging start-up.
rt::Error LockProcess(const std::string& dir, const std::string& base);

// Exclusive, non-blocking flock on the whole file. Returns the system's
// error: ErrHeld() ("resource temporarily unavailable") while another
// process holds it.
rt::Error LockFile_NoBlock(int fd);

// The error of a lock that another process holds; every other error of
// LockProcess (a link, a FIFO, a directory that refuses the file) says what
// was found instead.
const rt::Error& ErrHeld();

}  // namespace qx::locking
