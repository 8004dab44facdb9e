#include "api-client/dial_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace qx::api_client {

namespace {

rt::Error SysError(const char* what) {
  return rt::Error::New(std::string("dial bridge: ") + what + ": " + std::strerror(errno));
}

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// One direction of the copy: what was read from `from` and not yet written to `to`.
struct Direction {
  Direction(int from_fd, int to_fd) : from(from_fd), to(to_fd) {}
  int from;
  int to;
  char buf[16384];
  size_t off = 0;
  size_t len = 0;
  bool eof = false;

  bool Pending() const { return off < len; }
  // The side it reads from closed and all it sent was delivered.
  bool Finished() const { return eof && !Pending(); }
  bool WantsRead() const { return !eof && !Pending(); }

  // False when the relay must end (a socket error).
  bool Read() {
    const ssize_t r = ::recv(from, buf, sizeof buf, 0);
    if (r > 0) {
      off = 0;
      len = static_cast<size_t>(r);
    } else if (r == 0) {
      eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
    return true;
  }
  bool Write() {
    while (Pending()) {
      const ssize_t w = ::send(to, buf + off, len - off, MSG_NOSIGNAL);
      if (w > 0) {
        off += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else {
        return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    off = len = 0;
    return true;
  }
};

}  // namespace

BridgeRelay::BridgeRelay(int listener, sockaddr_in expected_peer, int dialled, int wake, Deadline deadline)
    : listener_(listener), expected_peer_(expected_peer), dialled_(dialled), wake_(wake), deadline_(deadline) {}

BridgeRelay::~BridgeRelay() {
  Stop();
  if (thread_.joinable()) {
    thread_.join();
  } else {
    // Never started: the descriptors are still ours to close.
    ::close(listener_);
    ::close(dialled_);
  }
  ::close(wake_);
}

rt::Error BridgeRelay::Start() {
  try {
    thread_ = std::thread([this] { Run(); });
    // Named here rather than by the task itself, so that it carries its
    // name from the moment the bridge is handed out.
    pthread_setname_np(thread_.native_handle(), "dial-bridge");
  } catch (const std::system_error&) {
    return rt::Error::New("dial bridge: cannot start the relay");
  }
  return {};
}

void BridgeRelay::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stop_) return;
    stop_ = true;
  }
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void BridgeRelay::ExtendTo(Deadline deadline) {
  std::lock_guard<std::mutex> lk(mu_);
  deadline_ = std::max(deadline_, deadline);
}

bool BridgeRelay::Wait(pollfd* fds, nfds_t n) {
  for (;;) {
    Deadline deadline;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) return false;
      deadline = deadline_;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    const int r = ::poll(fds, n, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) continue;  // the deadline may have moved: look again
    return fds[n - 1].revents == 0;
  }
}

// Accepts curl's connection (and only that one); -1 when it never came.
int BridgeRelay::AcceptCurl() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (!Wait(fds, 2)) return -1;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    if (peer.sin_port == expected_peer_.sin_port && peer.sin_addr.s_addr == expected_peer_.sin_addr.s_addr) {
      return fd;
    }
    ::close(fd);  // not curl's
  }
}

// Copies both ways until a side closes (after delivering what it sent), a
// socket fails, the deadline passes or the owner stops the relay.
void BridgeRelay::Copy(int accepted) {
  Direction up(accepted, dialled_);
  Direction down(dialled_, accepted);
  while (!up.Finished() && !down.Finished()) {
    const auto events = [](const Direction& reads, const Direction& writes) {
      return static_cast<short>((reads.WantsRead() ? POLLIN : 0) | (writes.Pending() ? POLLOUT : 0));
    };
    pollfd fds[3] = {{accepted, events(up, down), 0}, {dialled_, events(down, up), 0}, {wake_, POLLIN, 0}};
    if (!Wait(fds, 3)) return;
    for (Direction* d : {&up, &down}) {
      const short readable = fds[d == &up ? 0 : 1].revents & (POLLIN | POLLHUP | POLLERR);
      if (d->WantsRead() && readable != 0 && !d->Read()) return;
      // Written at once when read, else when poll said the other side can take it.
      if (d->Pending() && !d->Write()) return;
    }
  }
}

void BridgeRelay::Run() {
  const int accepted = AcceptCurl();
  ::close(listener_);
  if (accepted >= 0) {
    Copy(accepted);
    ::close(accepted);
  }
  ::close(dialled_);
  done_.store(true);
}

rt::Result<Bridge> BridgeDialled(int dialled, BridgeRelay::Deadline deadline) {
  sockaddr_in loop{};
  loop.sin_family = AF_INET;
  loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof loop;

  Bridge b;
  if (!SetNonBlocking(dialled)) {
    rt::Error e = SysError("fcntl");
    ::close(dialled);
    return e;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    rt::Error e = SysError("eventfd");
    ::close(dialled);
    return e;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    rt::Error e = SysError("socket");
    ::close(wake);
    ::close(dialled);
    return e;
  }
  b.connect_to = loop;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&b.connect_to), sizeof b.connect_to) != 0 ||
      ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&b.connect_to), &len) != 0) {
    rt::Error e = SysError("listen");
    ::close(listener);
    ::close(wake);
    ::close(dialled);
    return e;
  }
  b.curl_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in mine = loop;
  len = sizeof mine;
  if (b.curl_fd < 0 || ::bind(b.curl_fd, reinterpret_cast<sockaddr*>(&mine), sizeof mine) != 0 ||
      ::getsockname(b.curl_fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) {
    rt::Error e = SysError("socket");
    if (b.curl_fd >= 0) ::close(b.curl_fd);
    ::close(listener);
    ::close(wake);
    ::close(dialled);
    return e;
  }
  // From here the relay owns listener, dialled and wake, also when it fails to start.
  b.relay.reset(new BridgeRelay(listener, mine, dialled, wake, deadline));
  if (rt::Error e = b.relay->Start()) {
    b.relay.reset();
    ::close(b.curl_fd);
    return e;
  }
  return b;
}

}  // namespace qx::api_client
