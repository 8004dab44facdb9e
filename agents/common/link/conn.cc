#include "agents/common/link/conn.h"

#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/gofmt/gofmt.h"

namespace qx::common {

namespace {

// An errno as Go writes it; a time-out reads as Go's deadline error.
std::string errnoText(int e) {
  if (e == EAGAIN || e == EWOULDBLOCK) return "i/o timeout";
  return rt::ErrnoText(e);
}

}  // namespace

Conn::Conn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

Conn::~Conn() { ::close(fd_); }

rt::Result<size_t> Conn::Read(uint8_t* buf, size_t n) {
  for (;;) {
    if (shut_.load()) return rt::ErrEOF();
    const ssize_t k = ::recv(fd_, buf, n, 0);
    if (k > 0) return static_cast<size_t>(k);
    if (k == 0) return rt::ErrEOF();
    if (errno == EINTR) continue;
    return rt::Error::New("read unix ->" + path_ + ": " + errnoText(errno));
  }
}

rt::Error Conn::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    if (shut_.load()) return rt::Error::New("write unix ->" + path_ + ": use of closed network connection");
    const ssize_t k = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return rt::Error::New("write unix ->" + path_ + ": " + errnoText(errno));
    }
    done += static_cast<size_t>(k);
  }
  return {};
}

void Conn::Shutdown() {
  shut_.store(true);
  // The descriptor stays open until the last holder lets go, so this never
  // reaches a descriptor number that was reused.
  ::shutdown(fd_, SHUT_RDWR);
}

rt::Error DefaultPeerCheck(const ucred& peer) {
  const uid_t self = ::geteuid();
  if (peer.uid == 0 || peer.uid == self) return {};
  return rt::Error::New(gofmt::Sprintf("peer pid %d runs as uid %d, neither root nor our own uid %d", peer.pid, peer.uid, self));
}

rt::Result<ConnPtr> DialUnix(const std::string& path, const PeerCheck& check, rt::Duration writeTimeout) {
  const std::string what = "dial unix " + path + ": ";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty()) return rt::Error::New(what + "empty socket path");
  if (path.size() >= sizeof addr.sun_path) {
    return rt::Error::New(what + gofmt::Sprintf("socket path of %d bytes is longer than a unix socket address holds (%d)",
                                                path.size(), sizeof addr.sun_path - 1));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return rt::Error::New(what + "socket: " + errnoText(errno));
  // Bounds every write and the connect itself (a listener whose backlog is full).
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(writeTimeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto conn = std::make_shared<Conn>(fd, path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return rt::Error::New(what + "connect: " + errnoText(errno));
  }
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    return rt::Error::New(what + "peer credentials: " + errnoText(errno));
  }
  if (rt::Error err = check ? check(peer) : DefaultPeerCheck(peer)) return err.Wrap(what + "refused");
  return conn;
}

}  // namespace qx::common
