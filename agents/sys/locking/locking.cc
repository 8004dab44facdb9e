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

const rt::Error& ErrHeld() {
  static const rt::Error err = rt::Error::New(rt::ErrnoText(EWOULDBLOCK));
  return err;
}

rt::Error LockFile_NoBlock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == EWOULDBLOCK ? ErrHeld() : rt::Error::New(rt::ErrnoText(errno));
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
  rt::Result<os::UniqueFd> fd = os::OpenRegular(path, {O_RDONLY | O_CREAT, 0400});
  if (!fd) return fd.err();
  lockFile = fd->release();
  return LockFile_NoBlock(lockFile);
}

}  // namespace qx::locking
