#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qx::testsupport {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Closes fd keeping the errno of the failure that made the caller give up.
int Fail(int fd) {
  const int e = errno;
  if (fd >= 0) ::close(fd);
  errno = e;
  return -1;
}

}  // namespace

int ListenLoopback(int backlog, uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose, and getsockname then reads back the port it bound; the first
  // step that fails skips the rest.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return Fail(fd);
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = Loopback(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fail(fd);
  return fd;
}

int AcceptWithin(int listenFd, std::chrono::milliseconds wait) {
  pollfd p{listenFd, POLLIN, 0};
  // A timeout and a poll error both give -1 without calling accept4.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace qx::testsupport
