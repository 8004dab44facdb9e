#include "api-client/dial_bridge.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/sock/sock.h"

namespace qx::api_client {

namespace {

rt::Error SysError(const char* what) {
  return rt::Error::New(std::string("dial bridge: ") + what + ": " + rt::ErrnoText(errno));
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

BridgeRelay::BridgeRelay(os::UniqueFd listener, sockaddr_in expected_peer, os::UniqueFd dialled, os::UniqueFd wake,
                         Deadline deadline)
    : listener_(std::move(listener)),
      expected_peer_(expected_peer),
      dialled_(std::move(dialled)),
      wake_(std::move(wake)),
      deadline_(deadline) {}

BridgeRelay::~BridgeRelay() {
  Stop();
  if (thread_.joinable()) thread_.join();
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
  (void)!::write(wake_.get(), &one, sizeof one);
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
    if (deadline <= std::chrono::steady_clock::now()) return false;
    const int r = sock::Poll(std::span(fds, n), deadline);
    if (r < 0) return false;
    if (r == 0) continue;  // the deadline may have moved: look again
    return fds[n - 1].revents == 0;
  }
}

// Accepts curl's connection (and only that one); -1 when it never came.
int BridgeRelay::AcceptCurl() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (!Wait(fds, 2)) return -1;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
  Direction up(accepted, dialled_.get());
  Direction down(dialled_.get(), accepted);
  while (!up.Finished() && !down.Finished()) {
    const auto events = [](const Direction& reads, const Direction& writes) {
      return static_cast<short>((reads.WantsRead() ? POLLIN : 0) | (writes.Pending() ? POLLOUT : 0));
    };
    pollfd fds[3] = {{accepted, events(up, down), 0}, {dialled_.get(), events(down, up), 0}, {wake_.get(), POLLIN, 0}};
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
  os::UniqueFd accepted(AcceptCurl());
  listener_.reset();
  if (accepted) Copy(accepted.get());
  accepted.reset();
  dialled_.reset();
  done_.store(true);
}

rt::Result<Bridge> BridgeDialled(int dialled_fd, BridgeRelay::Deadline deadline) {
  os::UniqueFd dialled(dialled_fd);
  sockaddr_in loop{};
  loop.sin_family = AF_INET;
  loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof loop;

  if (!sock::SetNonBlocking(dialled.get(), true)) return SysError("fcntl");
  os::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return SysError("eventfd");
  os::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return SysError("socket");
  Bridge b;
  b.connect_to = loop;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&b.connect_to), sizeof b.connect_to) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&b.connect_to), &len) != 0) {
    return SysError("listen");
  }
  os::UniqueFd curl(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in mine = loop;
  len = sizeof mine;
  if (!curl || ::bind(curl.get(), reinterpret_cast<sockaddr*>(&mine), sizeof mine) != 0 ||
      ::getsockname(curl.get(), reinterpret_cast<sockaddr*>(&mine), &len) != 0) {
    return SysError("socket");
  }
  b.relay.reset(new BridgeRelay(std::move(listener), mine, std::move(dialled), std::move(wake), deadline));
  if (rt::Error e = b.relay->Start()) return e;
  b.curl_fd = curl.release();  // curl's from here
  return b;
}

}  // namespace qx::api_client
