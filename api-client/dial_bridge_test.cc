#include "api-client/dial_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace qx::api_client {
namespace {

std::string RecvSome(int fd) {
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int ConnectTo(int fd, const sockaddr_in& a) { return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a); }

TEST(DialBridge, RelaysBetweenCurlsSocketAndTheDialledConnectionOnly) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  rt::Result<Bridge> b = BridgeDialled(pair[0], std::chrono::seconds(10));
  ASSERT_TRUE(b.ok()) << b.err().String();

  // Another local process that finds the listener first is turned away.
  const int intruder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(ConnectTo(intruder, b->connect_to), 0);
  EXPECT_EQ(RecvSome(intruder), "");  // closed without a byte
  ::close(intruder);

  ASSERT_EQ(ConnectTo(b->curl_fd, b->connect_to), 0);
  ASSERT_EQ(::send(b->curl_fd, "ping", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(RecvSome(pair[1]), "ping");
  ASSERT_EQ(::send(pair[1], "pong", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(RecvSome(b->curl_fd), "pong");

  // curl dropping its connection closes the dialled one.
  ::close(b->curl_fd);
  EXPECT_EQ(RecvSome(pair[1]), "");
  ::close(pair[1]);
}

TEST(DialBridge, ServerClosingEndsCurlsConnection) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  rt::Result<Bridge> b = BridgeDialled(pair[0], std::chrono::seconds(10));
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(ConnectTo(b->curl_fd, b->connect_to), 0);
  ::close(pair[1]);
  EXPECT_EQ(RecvSome(b->curl_fd), "");
  ::close(b->curl_fd);
}

TEST(DialBridge, GivesUpWhenCurlNeverConnects) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  rt::Result<Bridge> b = BridgeDialled(pair[0], std::chrono::milliseconds(50));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(RecvSome(pair[1]), "");  // the dialled connection is closed after the wait
  ::close(pair[1]);
  ::close(b->curl_fd);
}

}  // namespace
}  // namespace qx::api_client
