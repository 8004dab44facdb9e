#include "agents/sys/locking/locking.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/os/os.h"
#include "log/log.h"

namespace qx::locking {
namespace {

// The open lock file; kept open (and so locked) until the process ends.
int lockFile = -1;

}  // namespace

rt::Error LockFile_NoBlock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return rt::Error::New(rt::ErrnoText(errno));
  return {};
}

rt::Error LockProcess(const std::string& dir, const std::string& base) {
  if (auto err = os::MkdirAll(dir, 0755)) {
    log::Fatalf("error creating locking directory (%s): %s", dir, err);
  }
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += base;
  // Without O_NONBLOCK a FIFO planted in a world-writable lock directory
  // would hold start-up in open() until some writer came along.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0400);
  if (fd < 0) return rt::Error::New(os::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return rt::Error::New(os::PathError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return rt::Error::New("open " + path + ": not a regular file");
  }
  lockFile = fd;
  return LockFile_NoBlock(lockFile);
}

}  // namespace qx::locking
