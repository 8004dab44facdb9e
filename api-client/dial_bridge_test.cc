#include "api-client/dial_bridge.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/threads.h"

namespace qx::api_client {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Bounds every wait of these tests, so a relay that never ends fails the
// test instead of hanging it.
constexpr int kWaitMs = 20000;

std::string RecvSome(int fd) {
  char buf[64];
  const ssize_t n = testsupport::RecvWithin(fd, buf, sizeof buf, milliseconds(kWaitMs));
  if (n < 0 && errno == ETIMEDOUT) return "(nothing within the wait)";
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int ConnectTo(int fd, const sockaddr_in& a) { return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a); }

int Relays() { return testsupport::ThreadsNamed("dial-bridge"); }

// A bridge over one end of a socket pair; `server` is the far side of the
// dialled connection.
struct Bridged {
  Bridge b;
  int server = -1;

  explicit Bridged(BridgeRelay::Deadline deadline, bool connect = true) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    server = pair[1];
    rt::Result<Bridge> r = BridgeDialled(pair[0], deadline);
    EXPECT_TRUE(r.ok()) << r.err().String();
    if (r.ok()) b = std::move(*r);
    if (connect) {
      EXPECT_EQ(ConnectTo(b.curl_fd, b.connect_to), 0);
    }
  }
  ~Bridged() {
    b.relay.reset();
    ::close(b.curl_fd);
    ::close(server);
  }
};

TEST(DialBridge, RelaysBetweenCurlsSocketAndTheDialledConnectionOnly) {
  Bridged br(steady_clock::now() + seconds(60), false);
  // Another local process that finds the listener first is turned away.
  const int intruder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(ConnectTo(intruder, br.b.connect_to), 0);
  EXPECT_EQ(RecvSome(intruder), "");  // closed without a byte
  ::close(intruder);

  ASSERT_EQ(ConnectTo(br.b.curl_fd, br.b.connect_to), 0);
  ASSERT_EQ(::send(br.b.curl_fd, "ping", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(RecvSome(br.server), "ping");
  ASSERT_EQ(::send(br.server, "pong", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(RecvSome(br.b.curl_fd), "pong");
}

// Either side closing ends the relay: the other side is closed too, after
// what the closing side sent was delivered.
TEST(DialBridge, EitherSideClosingEndsTheRelay) {
  for (bool server_closes : {false, true}) {
    SCOPED_TRACE(server_closes ? "the server closes" : "curl closes");
    Bridged br(steady_clock::now() + seconds(60));
    int& closing = server_closes ? br.server : br.b.curl_fd;
    const int other = server_closes ? br.b.curl_fd : br.server;
    ASSERT_EQ(::send(closing, "bye", 3, MSG_NOSIGNAL), 3);
    ::close(closing);
    closing = -1;
    EXPECT_EQ(RecvSome(other), "bye");
    EXPECT_EQ(RecvSome(other), "");
  }
}

// The relay gives up at its deadline, with curl connected or not, and its
// owner then finds it done.
TEST(DialBridge, EndsAtTheDeadline) {
  for (bool connect : {false, true}) {
    SCOPED_TRACE(connect ? "curl connected" : "curl never connects");
    Bridged br(steady_clock::now() + milliseconds(100), connect);
    EXPECT_EQ(RecvSome(br.server), "");  // the dialled connection is closed
    if (connect) {
      EXPECT_EQ(RecvSome(br.b.curl_fd), "");
    }
  }
}

// A later deadline keeps the relay going for the request that reuses it.
TEST(DialBridge, ExtendedDeadlineKeepsTheRelay) {
  const auto first = steady_clock::now() + milliseconds(100);
  Bridged br(first);
  br.b.relay->ExtendTo(steady_clock::now() + seconds(60));
  br.b.relay->ExtendTo(first);  // an earlier one changes nothing
  std::this_thread::sleep_until(first + milliseconds(200));
  // Past the first deadline the round trip still works.
  ASSERT_EQ(::send(br.b.curl_fd, "ping", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(RecvSome(br.server), "ping");
  EXPECT_FALSE(br.b.relay->Done());
}

// The owner ends the relay, also one stuck writing to a peer that does not
// read, and no relay task is left behind.
TEST(DialBridge, OwnerEndsTheRelay) {
  const int before = Relays();
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "stuck writing" : "idle");
    Bridged br(steady_clock::now() + seconds(600));
    EXPECT_EQ(Relays(), before + 1);
    if (stuck) {
      // curl sends far more than the server side buffers: the relay waits to write.
      const std::string chunk(1 << 16, 'x');
      size_t sent = 0;
      while (sent < (size_t{64} << 20)) {
        pollfd p{br.b.curl_fd, POLLOUT, 0};
        if (::poll(&p, 1, 500) <= 0) break;  // every buffer on the way is full
        const ssize_t n = ::send(br.b.curl_fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      EXPECT_LT(sent, size_t{64} << 20) << "the server side never filled up";
    }
    br.b.relay.reset();  // ends the relay and waits for it
    EXPECT_EQ(Relays(), before);
    EXPECT_EQ(RecvSome(br.b.curl_fd), "");
  }
}

}  // namespace
}  // namespace qx::api_client
