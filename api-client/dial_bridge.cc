#include "api-client/dial_bridge.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qx::api_client {

namespace {

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Accepts curl's connection (and only that one), then copies both ways.
void Relay(int listener, sockaddr_in expected_peer, int dialled, std::chrono::milliseconds accept_timeout) {
  int accepted = -1;
  const auto deadline = std::chrono::steady_clock::now() + accept_timeout;
  while (accepted < 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{listener, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (peer.sin_port == expected_peer.sin_port && peer.sin_addr.s_addr == expected_peer.sin_addr.s_addr) {
      accepted = fd;
    } else {
      ::close(fd);  // not curl's
    }
  }
  ::close(listener);
  if (accepted >= 0) {
    char buf[16384];
    pollfd fds[2] = {{accepted, POLLIN, 0}, {dialled, POLLIN, 0}};
    bool open = true;
    while (open) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t r = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        open = r > 0 && SendAll(fds[1 - i].fd, buf, static_cast<size_t>(r));
      }
    }
    ::close(accepted);
  }
  ::close(dialled);
}

rt::Error SysError(const char* what) {
  return rt::Error::New(std::string("dial bridge: ") + what + ": " + std::strerror(errno));
}

}  // namespace

rt::Result<Bridge> BridgeDialled(int dialled, std::chrono::milliseconds accept_timeout) {
  sockaddr_in loop{};
  loop.sin_family = AF_INET;
  loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof loop;

  Bridge b;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    ::close(dialled);
    return SysError("socket");
  }
  b.connect_to = loop;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&b.connect_to), sizeof b.connect_to) != 0 ||
      ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&b.connect_to), &len) != 0) {
    rt::Error e = SysError("listen");
    ::close(listener);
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
    ::close(dialled);
    return e;
  }
  try {
    std::thread(Relay, listener, mine, dialled, accept_timeout).detach();
  } catch (const std::system_error&) {
    ::close(b.curl_fd);
    ::close(listener);
    ::close(dialled);
    return rt::Error::New("dial bridge: cannot start the relay");
  }
  return b;
}

}  // namespace qx::api_client
