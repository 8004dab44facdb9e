/*
 * Exercises TcpDialer over real loopback sockets: the flags and keep-alive options of a connected
 * descriptor, falling through a name's addresses, the texts of its errors, and the connect
 * deadline against a listener that stops taking new attempts.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agents/net/proxy/proxy.h"
#include "agents/net/proxy/testing/proxy_test_util.h"
#include "core/sock/sock.h"
#include "tests/support/loopback.h"

namespace qx::proxy {
namespace {

using testutil::B;
using testutil::ReadN;
using testutil::ScriptedServer;
using testutil::WriteAll;

int SockOpt(int fd, int level, int name) {
  // v keeps -1 when getsockopt fails, so a failed read can never pass as 1 or 30.
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, name, &v, &len);
  return v;
}

// A loopback port nothing listens on.
uint16_t ClosedPort() {
  uint16_t port = 0;
  // Listening first obtains a free port; closing the listener leaves connects to it refused.
  const int fd = testsupport::ListenLoopback(1, &port);
  EXPECT_GE(fd, 0);
  ::close(fd);
  return port;
}

TEST(TcpDialer, ConnectsBlockingWithKeepAlive) {
  ScriptedServer server([](int fd) { WriteAll(fd, B("hi")); });
  TcpDialer d(std::chrono::seconds(5), std::chrono::seconds(30));
  auto fd = d.Dial("tcp4", server.addr());
  ASSERT_TRUE(fd.ok()) << fd.err().String();
  EXPECT_EQ(fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(SockOpt(fd->get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  // The dialer's second argument, 30 seconds, is applied as both the idle time and the probe
  // interval.
  EXPECT_EQ(SockOpt(fd->get(), IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(SockOpt(fd->get(), IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_EQ(ReadN(fd->get(), 2), B("hi"));
  fd->reset();
}

// A name resolves to several addresses; one that refuses ("localhost" may
// give ::1 first, where nothing listens) passes the turn to the next.
TEST(TcpDialer, TriesEachAddressOfAName) {
  ScriptedServer server([](int fd) { WriteAll(fd, B("hi")); });
  auto fd = TcpDialer(std::chrono::seconds(5)).Dial("tcp", "localhost:" + std::to_string(server.port()));
  ASSERT_TRUE(fd.ok()) << fd.err().String();
  EXPECT_EQ(ReadN(fd->get(), 2), B("hi"));
  fd->reset();
}

TEST(TcpDialer, Errors) {
  TcpDialer d(std::chrono::seconds(5));
  std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  // Errors name the address once a connect was tried, and only the network when the input or the
  // lookup failed first; lookup texts vary by resolver, so only their start is compared.
  EXPECT_EQ(d.Dial("tcp", closed).err().String(), "dial tcp " + closed + ": connect: connection refused");
  EXPECT_EQ(d.Dial("udp", "127.0.0.1:53").err().String(), "dial udp: unknown network udp");
  EXPECT_EQ(d.Dial("tcp", "127.0.0.1").err().String(), "dial tcp: address 127.0.0.1: missing port in address");
  EXPECT_EQ(d.Dial("tcp6", "127.0.0.1:80").err().String().rfind("dial tcp6: lookup 127.0.0.1: ", 0), 0u);
  EXPECT_EQ(d.Dial("tcp", "name.invalid:80").err().String().rfind("dial tcp: lookup name.invalid: ", 0), 0u);
}

// A listener whose queue is full drops new connection attempts: the dial
// ends at its deadline instead of waiting for the kernel's retries.
TEST(TcpDialer, ConnectTimeout) {
  uint16_t port = 0;
  int lfd = testsupport::ListenLoopback(0, &port);
  ASSERT_GE(lfd, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);

  TcpDialer d(std::chrono::milliseconds(100));
  std::vector<os::UniqueFd> held;
  rt::Error last;
  // With a backlog of 0 the queue fills after a few dials; the loop stops at the first failure.
  for (int i = 0; i < 16 && !last; i++) {
    auto fd = d.Dial("tcp", address);
    if (fd.ok()) {
      held.push_back(std::move(*fd));
    } else {
      last = fd.err();
    }
  }
  held.clear();
  ::close(lfd);
  ASSERT_TRUE(last) << "the listener never filled up";
  EXPECT_EQ(last.String(), "dial tcp " + address + ": i/o timeout");
  // The error both reads as "i/o timeout" and matches sock::ErrTimeout() through Is.
  EXPECT_TRUE(last.Is(sock::ErrTimeout()));
}

}  // namespace
}  // namespace qx::proxy
