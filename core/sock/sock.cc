/*
 * Wraps connect, poll, send and recv so each ends by a deadline or a socket time-out and answers
 * an rt::Error. Connect opens a nonblocking socket and hands unix stream connects to ConnectUnix,
 * which blocks under a temporary SO_SNDTIMEO. All other connects go to ConnectAndPoll, which waits
 * in WaitReady; Connect then makes the descriptor blocking. WriteFull and ReadFull pass
 * MSG_DONTWAIT and wait in WaitReady between partial transfers, while SendAll blocks under the
 * limit SetSendTimeout sets. IoError turns EAGAIN into ErrTimeout, the one cause every time-out
 * shares.
 */
#include "core/sock/sock.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/gofmt/gofmt.h"
#include "core/netaddr/netaddr.h"

namespace qx::sock {

namespace {

// Negative durations become zero; 1.5 s is 1500000 µs, so tv_sec is 1 and tv_usec is 500000.
timeval ToTimeval(std::chrono::nanoseconds d) {
  const auto us = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

// Milliseconds left until the deadline for poll, rounded up so that a wait
// never ends just before the deadline and spins; 0 once it has passed.
int PollMillis(Deadline deadline) {
  // 1.2 ms left gives 2, so poll cannot wake before the deadline; 5 ms past gives -5, clamped to
  // 0, and the upper bound keeps the value within int.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
}

// A unix stream connect waits in the kernel for room in the listener's
// backlog as long as the socket's send time-out allows.
rt::Error ConnectUnix(int fd, const Addr& addr, Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  // Once the deadline has passed the socket stays nonblocking, so a full backlog fails the single
  // connect at once with EAGAIN, which is read as a time-out.
  const bool wait = left > std::chrono::steady_clock::duration::zero();
  if (wait) {
    if (!SetNonBlocking(fd, false)) return rt::Error::New("fcntl: " + rt::ErrnoText(errno));
    // At least 1 µs, because a zero SO_SNDTIMEO means no time-out and the connect could block
    // without end.
    const timeval tv = ToTimeval(std::max<std::chrono::nanoseconds>(left, std::chrono::microseconds(1)));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  for (;;) {
    if (::connect(fd, addr.get(), addr.len) == 0) break;
    if (errno == EINTR) continue;
    // EAGAIN: no room in the backlog by the deadline.
    return IoError("connect", errno);
  }
  // Cleared so the connect's wait is not left behind as the returned socket's send time-out.
  if (wait) {
    const timeval none{};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  return {};
}

// Any other connect (TCP, datagram): started without blocking, then waited
// for until the deadline.
rt::Error ConnectAndPoll(int fd, const Addr& addr, Deadline deadline) {
  if (::connect(fd, addr.get(), addr.len) == 0) return {};
  // On a nonblocking socket an unfinished connect reports EINPROGRESS, or EINTR after which it
  // still goes on, and is then awaited as writable.
  if (errno != EINPROGRESS && errno != EINTR) return IoError("connect", errno);
  // A time-out comes back as ErrTimeout itself, so a TCP connect past its deadline reads "i/o
  // timeout" with no "connect: " prefix.
  if (rt::Error e = WaitReady(fd, POLLOUT, deadline)) return e;
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // Writability only means the attempt ended; SO_ERROR holds its outcome, e.g. ECONNREFUSED gives
  // "connect: connection refused".
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr != 0) return IoError("connect", soerr);
  return {};
}

}  // namespace

const rt::Error& ErrTimeout() {
  static const rt::Error kTimeout = rt::Error::New("i/o timeout");
  return kTimeout;
}

rt::Error IoError(std::string_view op, int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) return ErrTimeout().Wrap(op);
  return rt::Error::New(std::string(op) + ": " + rt::ErrnoText(err));
}

std::string Addr::String() const {
  if (family() == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&storage);
    // strnlen stops at the end of sun_path when no NUL follows, as can happen for an address
    // copied by FromSockaddr.
    return std::string(un->sun_path, strnlen(un->sun_path, sizeof un->sun_path));
  }
  if (family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return netaddr::JoinHostPort(gofmt::IPString({b, 4}), std::to_string(ntohs(in->sin_port)));
  }
  if (family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    // A mapped IPv4 address prints dotted, without brackets, as Go prints it.
    const netaddr::IP ip{{b, b + 16}};
    const std::string host = gofmt::IPString(ip.bytes);
    const std::string port = std::to_string(ntohs(in6->sin6_port));
    return netaddr::Is4(ip) ? host + ":" + port : netaddr::JoinHostPort(host, port);
  }
  return "?";
}

rt::Result<Addr> UnixAddr(std::string_view path) {
  Addr a;
  auto* un = reinterpret_cast<sockaddr_un*>(&a.storage);
  if (path.empty()) return rt::Error::New("empty unix socket path");
  // Using >= means a NUL always follows the path in the zeroed storage: 107 bytes fit, 108 are
  // refused.
  if (path.size() >= sizeof un->sun_path) {
    return rt::Error::New(gofmt::Sprintf("unix socket path of %d bytes does not fit a socket address (at most %d): %s",
                                         path.size(), sizeof un->sun_path - 1, path));
  }
  un->sun_family = AF_UNIX;
  std::memcpy(un->sun_path, path.data(), path.size());
  a.len = sizeof(sockaddr_un);
  return a;
}

Addr FromSockaddr(const sockaddr* sa, socklen_t len) {
  Addr a;
  // A len beyond sockaddr_storage is cut to its size, so the copy never overruns.
  a.len = std::min<socklen_t>(len, sizeof a.storage);
  std::memcpy(&a.storage, sa, a.len);
  return a;
}

rt::Result<os::UniqueFd> Connect(const Addr& addr, int type, Deadline deadline) {
  os::UniqueFd fd(::socket(addr.family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return rt::Error::New("socket: " + rt::ErrnoText(errno));
  // Only unix stream connects wait in the kernel for backlog room; unix datagram and TCP connects
  // go through ConnectAndPoll.
  const bool unix_stream = addr.family() == AF_UNIX && type == SOCK_STREAM;
  if (rt::Error e = unix_stream ? ConnectUnix(fd.get(), addr, deadline) : ConnectAndPoll(fd.get(), addr, deadline)) return e;
  if (!SetNonBlocking(fd.get(), false)) return rt::Error::New("fcntl: " + rt::ErrnoText(errno));
  return fd;
}

rt::Result<os::UniqueFd> ConnectUnixPath(const std::string& path, int type, Deadline deadline) {
  auto addr = UnixAddr(path);
  if (!addr) return addr.err();
  // O_PATH with O_NOFOLLOW opens the link itself when the path is one.
  os::UniqueFd file(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return rt::Error::New("connect: " + rt::ErrnoText(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return rt::Error::New("connect: stat: " + rt::ErrnoText(errno));
  if (S_ISLNK(st.st_mode)) return rt::Error::New("connect: " + path + " is a symbolic link, not a socket");
  if (!S_ISSOCK(st.st_mode)) return rt::Error::New("connect: " + path + " is not a socket");
  const uid_t self = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != self) {
    return rt::Error::New(gofmt::Sprintf("connect: %s is owned by uid %d, neither root nor this process's user (uid %d)",
                                         path, st.st_uid, self));
  }
  // The socket just checked, whatever the path names by now.
  auto viaFd = Connect(*UnixAddr("/proc/self/fd/" + std::to_string(file.get())), type, deadline);
  // A result through /proc/self/fd stands even when it failed, unless /proc/self/fd cannot be
  // searched; only then is the plain path connected.
  if (viaFd || ::access("/proc/self/fd", X_OK) == 0) return viaFd;
  // No /proc: the path, checked a moment ago.
  return Connect(*addr, type, deadline);
}

void SetSendTimeout(int fd, std::chrono::nanoseconds d) {
  // A zero or negative d gives a zero timeval, which removes the send time-out.
  const timeval tv = ToTimeval(d);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void SetKeepAlive(int fd, std::chrono::milliseconds period) {
  if (period.count() <= 0) return;
  const int on = 1;
  // Whole seconds, rounded down but at least 1: 1500 ms and 500 ms both give 1, and idle time and
  // probe interval share that value.
  const int secs =
      static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

bool SetNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int want = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return want == flags || ::fcntl(fd, F_SETFL, want) == 0;
}

int Poll(std::span<pollfd> fds, Deadline deadline) {
  for (;;) {
    // Recomputed on each pass, so EINTR retries never run past the deadline; a poll that times out
    // loops back and returns 0 here.
    const int ms = PollMillis(deadline);
    if (ms <= 0) return 0;
    const int r = ::poll(fds.data(), fds.size(), ms);
    if (r > 0) return r;
    if (r < 0 && errno != EINTR) return -1;
  }
}

rt::Error WaitReady(int fd, short events, Deadline deadline) {
  pollfd p{fd, events, 0};
  const int r = Poll(std::span(&p, 1), deadline);
  // Any revents, POLLERR and POLLHUP included, counts as ready; the caller's next send, recv or
  // SO_ERROR read tells the real outcome.
  if (r > 0) return {};
  if (r == 0) return ErrTimeout();
  return rt::Error::New("poll: " + rt::ErrnoText(errno));
}

rt::Error WriteFull(int fd, std::span<const uint8_t> data, Deadline deadline) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_DONTWAIT keeps the send from blocking whatever the descriptor's mode; MSG_NOSIGNAL turns
    // a closed peer into EPIPE instead of SIGPIPE.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return rt::Error::New("write: " + rt::ErrnoText(errno));
    // Reached on EAGAIN or on a send that took nothing: waits for room to write, up to the
    // deadline.
    if (rt::Error e = WaitReady(fd, POLLOUT, deadline)) return e;
  }
  return {};
}

rt::Error ReadFull(int fd, std::span<uint8_t> buf, Deadline deadline) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::recv(fd, buf.data() + done, buf.size() - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // recv gives 0 once the peer has closed: 0 of 4 bytes read is ErrEOF, 2 of 4 is
    // ErrUnexpectedEOF.
    if (n == 0) return done == 0 ? rt::ErrEOF() : rt::ErrUnexpectedEOF();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return rt::Error::New("read: " + rt::ErrnoText(errno));
    if (rt::Error e = WaitReady(fd, POLLIN, deadline)) return e;
  }
  return {};
}

Sent SendAll(int fd, std::span<const uint8_t> data) {
  Sent s;
  while (s.bytes < data.size()) {
    // The send blocks, so each wait is bounded by SO_SNDTIMEO alone; when that passes, err is
    // EAGAIN and bytes counts what went out before.
    const ssize_t n = ::send(fd, data.data() + s.bytes, data.size() - s.bytes, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      s.err = errno;
      return s;
    }
    if (n == 0) return s;
    s.bytes += static_cast<size_t>(n);
  }
  return s;
}

}  // namespace qx::sock
