#include "core/os/os.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace qx::os {

std::string PathError(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += rt::ErrnoText(err);
  return s;
}

rt::Result<std::string> Readlink(const std::string& path) {
  constexpr size_t kMax = 64 * 1024;
  for (size_t size = 128; size <= kMax; size *= 2) {
    std::vector<char> buf(size);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return rt::Error::New(PathError("readlink", path, errno));
    if (static_cast<size_t>(n) < size) {
      std::string target(buf.data(), static_cast<size_t>(n));
      if (size_t z = target.find('\0'); z != std::string::npos) target.resize(z);
      return target;
    }
  }
  return rt::Error::New(PathError("readlink", path, ENAMETOOLONG));
}

rt::Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt::Error::New(PathError("open", path, errno));
  std::string out;
  char buf[16384];
  while (out.size() < max_bytes) {
    size_t want = std::min(sizeof buf, max_bytes - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return rt::Error::New(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

rt::Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return rt::Error::New(PathError("mkdir", path, ENOTDIR));
  }
  // Parent first: everything before the last run of slashes.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t pend = slash;
    while (pend > 0 && path[pend - 1] == '/') --pend;
    if (pend > 0) {
      if (auto e = MkdirAll(path.substr(0, pend), mode)) return e;
    }
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    // Lost a race with another creator, or the path ends in "/.".
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return rt::Error::New(PathError("mkdir", path, e));
  }
  return {};
}

namespace {

// "/a/b//" as "/a/b", "///" as "/": lstat of a name with a trailing slash
// would follow a link at it.
std::string WithoutTrailingSlashes(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  return ::lstat(WithoutTrailingSlashes(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What stands at the path itself: none when it is a directory (not a link to one).
rt::Error RefuseLinkOrNonDirectory(const std::string& path) {
  struct stat st;
  if (::lstat(WithoutTrailingSlashes(path).c_str(), &st) != 0) return rt::Error::New(PathError("mkdir", path, errno));
  if (S_ISLNK(st.st_mode)) return rt::Error::New("mkdir " + path + ": is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return rt::Error::New(PathError("mkdir", path, ENOTDIR));
  return {};
}

}  // namespace

rt::Error MkdirAllNoFollow(const std::string& path, unsigned mode) {
  // A link already there is refused before anything is created, and the
  // path is looked at again once it exists, should one have been put there
  // in between (mkdir itself never creates through a link).
  if (IsSymlink(path)) return RefuseLinkOrNonDirectory(path);
  if (auto e = MkdirAll(path, mode)) return e;
  return RefuseLinkOrNonDirectory(path);
}

const rt::Error& ErrNotRegular() {
  static const rt::Error err = rt::Error::New("not a regular file");
  return err;
}

rt::Result<UniqueFd> OpenRegular(const std::string& path, const OpenSpec& spec, struct stat* st_out) {
  int flags = spec.flags | O_NONBLOCK | O_CLOEXEC;
  if (!spec.follow_links) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags, static_cast<mode_t>(spec.mode)));
  if (!fd) {
    const int e = errno;
    // O_NOFOLLOW's refusal reads "too many levels of symbolic links", which
    // hides that the name itself is a link.
    if (e == ELOOP && !spec.follow_links && IsSymlink(path)) {
      return rt::Error::New("open " + path + ": is a symbolic link");
    }
    return rt::Error::New(PathError("open", path, e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return rt::Error::New(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return ErrNotRegular().WrapAs("open " + path + ": " + ErrNotRegular().String());
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return rt::Error::New(PathError("fcntl", path, errno));
  if (st_out != nullptr) *st_out = st;
  return fd;
}

rt::Result<UniqueFd> OpenAppend(const std::string& path, unsigned mode, struct stat* st_out) {
  struct stat st {};
  auto fd = OpenRegular(path, {O_WRONLY | O_APPEND | O_CREAT, mode}, &st);
  if (!fd) return fd.err();
  const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    return rt::Error::New("open " + path + ": owned by uid " + std::to_string(st.st_uid) +
                          ", not by this process's user (uid " + std::to_string(self) + ")");
  }
  if (st.st_nlink != 1) {
    return rt::Error::New("open " + path + ": has " + std::to_string(st.st_nlink) +
                          " links; only a file with one link is appended to");
  }
  if (st_out != nullptr) *st_out = st;
  return fd;
}

}  // namespace qx::os
