/*
 * Owns descriptors and does deadline-bounded full reads and writes. Each send or recv passes
 * MSG_DONTWAIT, so even a blocking descriptor never stalls; when one would block, WaitReady polls
 * until the descriptor is ready or the deadline passes, and the loop tries again.
 */
#include "agents/net/proxy/fdio.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qx::proxy {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

const rt::Error& ErrTimeout() {
  // A function-local static: every call returns the same object.
  static const rt::Error kTimeout = rt::Error::New("i/o timeout");
  return kTimeout;
}

const rt::Error& ErrUnexpectedEOF() {
  static const rt::Error kUnexpected = rt::Error::New("unexpected EOF");
  return kUnexpected;
}

namespace {

// Waits until fd is ready for `events` or the deadline passes.
rt::Error WaitReady(int fd, short events, Deadline deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked before every poll, so an operation that has to wait fails once the deadline has
    // passed; one that completes without waiting never gets here.
    if (left.count() <= 0) return ErrTimeout();
    pollfd p{fd, events, 0};
    // Round up so a wait never ends just before the deadline and spins.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
    // Ready includes error and hang-up events, which the caller's next send or recv reports; a
    // poll that times out loops back to the deadline check.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return rt::Error::New(rt::ErrnoText(errno));
  }
}

}  // namespace

rt::Error WriteFull(int fd, std::span<const uint8_t> data, Deadline deadline) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return rt::Error::New("write: " + rt::ErrnoText(errno));
    if (rt::Error e = WaitReady(fd, POLLOUT, deadline)) return e;
  }
  return {};
}

rt::Error ReadFull(int fd, std::span<uint8_t> buf, Deadline deadline) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::recv(fd, buf.data() + done, buf.size() - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // recv returning 0 means the peer closed; done tells whether any bytes had arrived.
    if (n == 0) return done == 0 ? rt::ErrEOF() : ErrUnexpectedEOF();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return rt::Error::New("read: " + rt::ErrnoText(errno));
    if (rt::Error e = WaitReady(fd, POLLIN, deadline)) return e;
  }
  return {};
}

}  // namespace qx::proxy
