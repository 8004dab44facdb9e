/*
 * Exercises the sock functions against real descriptors (socketpairs, loopback TCP listeners and
 * unix listeners in temporary directories), comparing results with exact Go-style error texts and
 * with the errors' causes. Pair and RawListener own the descriptors of each case, In turns a
 * duration into a deadline, and ExpectBlockingCloexec checks the state Connect promises. Tests
 * that need a full backlog fill it first, and the test of a socket owned by another user skips
 * that part unless it runs as root.
 */
#include "core/sock/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/aggregator_listener.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace qx::sock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::AggregatorListener;
using testsupport::TempDir;

// A negative duration gives a deadline already past, as the Poll and unix connect tests use.
Deadline In(std::chrono::nanoseconds d) { return std::chrono::steady_clock::now() + d; }

Addr Loopback(uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

// A connected pair of unix stream sockets, both ends owned.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  os::UniqueFd a, b;
};

// What a connected descriptor must be: blocking and close-on-exec.
void ExpectBlockingCloexec(int fd) {
  // Connect must turn O_NONBLOCK off again after waiting and keep the close-on-exec flag set at
  // socket creation.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(IoError, ATimeOutReadsAsGoSaysAndKeepsItsCause) {
  const struct {
    int err;
    const char* want;
    bool timeout;
  } cases[] = {
      {EAGAIN, "write: i/o timeout", true},
      {EWOULDBLOCK, "write: i/o timeout", true},
      {ECONNREFUSED, "write: connection refused", false},
      {EPIPE, "write: broken pipe", false},
  };
  // EAGAIN and EWOULDBLOCK read as time-outs with ErrTimeout as their cause; other errnos keep
  // their own text and lack that cause.
  for (const auto& c : cases) {
    const rt::Error e = IoError("write", c.err);
    EXPECT_EQ(e.String(), c.want);
    EXPECT_EQ(e.Is(ErrTimeout()), c.timeout) << c.want;
  }
}

TEST(Poll, AnswersTheReadyDescriptorsOrZeroAtTheDeadline) {
  Pair quiet, ready;
  ASSERT_EQ(::send(ready.b.get(), "x", 1, 0), 1);
  pollfd fds[2] = {{quiet.a.get(), POLLIN, 0}, {ready.a.get(), POLLIN, 0}};
  // One byte written to ready's peer makes only the second entry readable: 1 ready, with revents 0
  // and POLLIN.
  EXPECT_EQ(Poll(fds, In(seconds(30))), 1);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_EQ(fds[1].revents, POLLIN);

  // Nothing ready: 0, not before the deadline.
  pollfd none[1] = {{quiet.a.get(), POLLIN, 0}};
  const Deadline soon = In(milliseconds(20));
  EXPECT_EQ(Poll(none, soon), 0);
  // Checked against the clock, since a rounded-down wait could return 0 early.
  EXPECT_GE(std::chrono::steady_clock::now(), soon);

  // A deadline already passed: 0 without looking, even at a ready one.
  pollfd late[1] = {{ready.a.get(), POLLIN, 0}};
  // 1 ms past: Poll answers 0 without calling poll, so revents stays 0 even though data waits.
  EXPECT_EQ(Poll(late, In(-milliseconds(1))), 0);
  EXPECT_EQ(late[0].revents, 0);
}

TEST(Addr, UnixPathsFitOrAreRefusedAndEveryAddressPrintsAsGoPrintsIt) {
  // 107 bytes is the longest path sun_path holds with its NUL; 108 must be refused, not cut.
  const std::string fits(107, 'p');
  const std::string too_long(108, 'p');
  ASSERT_TRUE(UnixAddr(fits).ok());
  EXPECT_EQ(UnixAddr(fits)->String(), fits);
  EXPECT_EQ(UnixAddr(too_long).err().String(),
            "unix socket path of 108 bytes does not fit a socket address (at most 107): " + too_long);
  EXPECT_EQ(UnixAddr("").err().String(), "empty unix socket path");

  EXPECT_EQ(Loopback(9042).String(), "127.0.0.1:9042");
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr), 1);
  EXPECT_EQ(FromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6).String(), "[2001:db8::1]:443");
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:10.0.0.1", &in6.sin6_addr), 1);
  EXPECT_EQ(FromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6).String(), "10.0.0.1:443");
}

TEST(Connect, TcpConnectsOrSaysWhyNot) {
  uint16_t port = 0;
  os::UniqueFd listener(testsupport::ListenLoopback(4, &port));
  ASSERT_TRUE(listener);
  auto fd = Connect(Loopback(port), SOCK_STREAM, In(seconds(30)));
  ASSERT_TRUE(fd.ok()) << fd.err().String();
  ExpectBlockingCloexec(fd->get());

  // With the listener gone, the same connect now gets the text of ECONNREFUSED.
  listener.reset();  // nothing listens there now
  EXPECT_EQ(Connect(Loopback(port), SOCK_STREAM, In(seconds(30))).err().String(), "connect: connection refused");
}

// A listener whose queue is full drops new attempts: the connect ends at
// its deadline instead of waiting for the kernel's retries.
TEST(Connect, TcpEndsAtItsDeadline) {
  uint16_t port = 0;
  os::UniqueFd listener(testsupport::ListenLoopback(0, &port));
  ASSERT_TRUE(listener);
  std::vector<os::UniqueFd> held;
  rt::Error last;
  // Connects until one fails, at most 16 times; the connections that succeed are held open so the
  // queue stays full.
  for (int i = 0; i < 16 && !last; i++) {
    auto fd = Connect(Loopback(port), SOCK_STREAM, In(milliseconds(100)));
    if (fd.ok()) {
      held.push_back(std::move(*fd));
    } else {
      last = fd.err();
    }
  }
  ASSERT_TRUE(last) << "the listener never filled up";
  // The time-out comes unwrapped from ConnectAndPoll's WaitReady, so the text lacks the "connect:
  // " prefix that the unix case has.
  EXPECT_EQ(last.String(), "i/o timeout");
  EXPECT_TRUE(last.Is(ErrTimeout()));
}

TEST(Connect, UnixStreamConnectsOrSaysWhyNot) {
  TempDir dir("qx-sock");
  auto l = AggregatorListener::Unix(dir.Path("s"));
  auto fd = Connect(*UnixAddr(dir.Path("s")), SOCK_STREAM, In(seconds(30)));
  ASSERT_TRUE(fd.ok()) << fd.err().String();
  ExpectBlockingCloexec(fd->get());
  // Seeded with non-zero values so a getsockopt that left tv alone would not pass.
  timeval tv{1, 1};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  // ConnectUnix set SO_SNDTIMEO to bound the connect; it must be zero again afterwards.
  EXPECT_EQ(tv.tv_sec + tv.tv_usec, 0) << "the wait for the connect is not left behind as a send time-out";

  EXPECT_EQ(Connect(*UnixAddr(dir.Path("absent")), SOCK_STREAM, In(seconds(30))).err().String(),
            "connect: no such file or directory");
  auto dgram = Connect(*UnixAddr(dir.Path("s")), SOCK_DGRAM, In(seconds(30)));
  // A datagram socket cannot connect to a stream listener's path, so this must fail.
  EXPECT_FALSE(dgram.ok()) << "a stream listener is no datagram peer";
}

// A unix stream listener at path, not accepting; Pending says whether a
// connection waits in its backlog (and takes it).
struct RawListener {
  explicit RawListener(const std::string& path) {
    fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    auto a = UnixAddr(path);
    EXPECT_EQ(::bind(fd.get(), a->get(), a->len), 0) << path;
    // Never accepts, so connections pile up in its backlog of 8 until Pending takes one.
    EXPECT_EQ(::listen(fd.get(), 8), 0);
  }
  // Nonblocking accept: a descriptor of 0 or more means a connection was queued, and the temporary
  // UniqueFd takes it.
  bool Pending() { return os::UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)).get() >= 0; }
  os::UniqueFd fd;
};

// The socket a path names is checked before the connect: a symbolic link
// (to a socket or not), a file that is no socket, a socket owned by
// another user are refused, and nothing reaches what a link points to.
TEST(ConnectUnixPath, OnlyASocketOfRootOrOurUser) {
  TempDir dir("qx-sock");
  RawListener good(dir.Path("good")), other(dir.Path("other"));
  auto fd = ConnectUnixPath(dir.Path("good"), SOCK_STREAM, In(seconds(30)));
  ASSERT_TRUE(fd.ok()) << fd.err().String();
  ExpectBlockingCloexec(fd->get());
  EXPECT_TRUE(good.Pending());
  ASSERT_EQ(::symlink(dir.Path("other").c_str(), dir.Path("link").c_str()), 0);
  std::ofstream(dir.Path("file")) << "x";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.Path("link"), "connect: " + dir.Path("link") + " is a symbolic link, not a socket"},
      {dir.Path("file"), "connect: " + dir.Path("file") + " is not a socket"},
      {dir.path(), "connect: " + dir.path() + " is not a socket"},
      {dir.Path("absent"), "connect: no such file or directory"},
      {dir.Path(std::string(120, 'x')), "unix socket path of "},
  };
  // Errors are compared by prefix, so the overlong case checks only the start of its text, which
  // names the length.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = ConnectUnixPath(c.path, SOCK_STREAM, In(seconds(30)));
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.err().String().substr(0, c.error.size()), c.error);
  }
  // The link pointed at other, so a connect that followed it would have queued there.
  EXPECT_FALSE(other.Pending()) << "the link's target was reached";

  // Giving a socket to another uid needs chown, which only root may do here.
  if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
  RawListener nobody(dir.Path("nobody"));
  // Any owner other than uid 0 and the test's own uid must fail the owner check.
  ASSERT_EQ(::chown(dir.Path("nobody").c_str(), 65534, 65534), 0);
  EXPECT_EQ(ConnectUnixPath(dir.Path("nobody"), SOCK_STREAM, In(seconds(30))).err().String(),
            "connect: " + dir.Path("nobody") + " is owned by uid 65534, neither root nor this process's user (uid 0)");
  EXPECT_FALSE(nobody.Pending());
}

// A listener that stopped accepting and whose backlog is full: a connect
// waits for room until its deadline, and one whose deadline has passed
// tries once without waiting. Either way it ends as a time-out.
TEST(Connect, UnixStreamWaitsForRoomOnlyUntilItsDeadline) {
  TempDir dir("qx-sock");
  auto l = AggregatorListener::Unix(dir.Path("hung"), 0);
  l->PauseAccepting(true);
  // With accepting paused and the backlog full, every further connect must wait for room.
  ASSERT_GT(l->FillBacklog(), 0u);
  // A deadline 100 ms ahead waits and then times out; a deadline at now or 1 s past makes one
  // nonblocking attempt that fails with EAGAIN at once.
  for (const Deadline deadline : {In(milliseconds(100)), In(seconds(0)), In(-seconds(1))}) {
    auto fd = Connect(*UnixAddr(dir.Path("hung")), SOCK_STREAM, deadline);
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.err().String(), "connect: i/o timeout");
    EXPECT_TRUE(fd.err().Is(ErrTimeout()));
  }
  l->PauseAccepting(false);
  EXPECT_TRUE(Connect(*UnixAddr(dir.Path("hung")), SOCK_STREAM, In(seconds(30))).ok());
}

TEST(ReadFull, ExactShortClosedAndSilentPeers) {
  struct Case {
    const char* what;
    std::string sent;
    bool close_after;
    size_t want;
    const rt::Error* err;  // nullptr: no error
  };
  // "silent" sends 2 of 4 bytes and keeps the peer open, so the read ends at its deadline;
  // "nothing asked" reads 0 bytes and never calls recv.
  const Case cases[] = {
      {"all there", "abcd", false, 4, nullptr},
      {"more than asked", "abcdef", false, 4, nullptr},
      {"closed before the first byte", "", true, 4, &rt::ErrEOF()},
      {"closed inside", "ab", true, 4, &rt::ErrUnexpectedEOF()},
      {"silent", "ab", false, 4, &ErrTimeout()},
      {"nothing asked", "", false, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p;
    ASSERT_EQ(::send(p.b.get(), c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    if (c.close_after) p.b.reset();
    std::vector<uint8_t> buf(c.want);
    const rt::Error err = ReadFull(p.a.get(), buf, In(milliseconds(50)));
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << err.String();
      EXPECT_EQ(std::string(buf.begin(), buf.end()), c.sent.substr(0, c.want));
    } else {
      EXPECT_TRUE(err == *c.err) << err.String();
    }
  }
}

TEST(WriteFull, DeliversOrEndsAtTheDeadlineWithoutSignals) {
  {
    Pair p;
    const std::vector<uint8_t> data(100000, 'x');
    std::vector<uint8_t> got(data.size());
    // A reader thread drains the other end, since 100000 bytes may exceed what the socket buffers
    // hold and WriteFull would wait for room.
    std::thread reader([&] { EXPECT_FALSE(ReadFull(p.b.get(), got, In(seconds(30)))); });
    EXPECT_FALSE(WriteFull(p.a.get(), data, In(seconds(30))));
    reader.join();
    EXPECT_EQ(got, data);
  }
  {
    Pair p;  // a peer that never reads: the buffers fill, then the deadline ends the write
    // 16 MiB with no reader leaves the write waiting for room until its 50 ms deadline.
    const std::vector<uint8_t> data(16 << 20, 'x');
    EXPECT_TRUE(WriteFull(p.a.get(), data, In(milliseconds(50))) == ErrTimeout());
  }
  {
    Pair p;  // a peer that is gone: an error, not SIGPIPE
    p.b.reset();
    // MSG_NOSIGNAL turns the closed peer into EPIPE, so the process survives without ignoring
    // SIGPIPE.
    EXPECT_EQ(WriteFull(p.a.get(), std::vector<uint8_t>(10, 'x'), In(seconds(30))).String(), "write: broken pipe");
  }
}

TEST(SendAll, ABlockingSendEndsWithItsTimeOut) {
  Pair p;
  SetSendTimeout(p.a.get(), milliseconds(50));
  const std::vector<uint8_t> data(16 << 20, 'x');
  // A blocking send of 16 MiB to a peer that never reads stops part-way at the 50 ms time-out:
  // some bytes out, with EAGAIN as err.
  const Sent s = SendAll(p.a.get(), data);
  EXPECT_TRUE(IoError("write", s.err).Is(ErrTimeout()));
  EXPECT_GT(s.bytes, 0u);
  EXPECT_LT(s.bytes, data.size());

  Pair q;
  q.b.reset();
  const Sent gone = SendAll(q.a.get(), data);
  // A peer closed before the first send fails it at once with EPIPE and nothing sent.
  EXPECT_EQ(gone.err, EPIPE);
  EXPECT_EQ(gone.bytes, 0u);
}

}  // namespace
}  // namespace qx::sock
