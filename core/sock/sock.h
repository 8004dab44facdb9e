// The socket layer of every connection the agent makes to a peer (the
// companion agent, the aggregator, the syslog service, proxies and the API
// through them): connects bounded by a deadline, owned descriptors, reads and
// writes that never wait past their deadline or time-out, and one set of
// error texts, the ones Go's net package gives ("i/o timeout", "connection
// refused", "use of closed network connection").
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/os/unique_fd.h"
#include "core/runtime/error.h"

namespace qx::sock {

using Deadline = std::chrono::steady_clock::time_point;

// "i/o timeout": an operation that passed its deadline or time-out.
const rt::Error& ErrTimeout();
// The text of an operation on a connection its owner has closed.
inline constexpr std::string_view kClosedText = "use of closed network connection";

// The error of an operation on a socket that failed with errno err, as Go's
// network errors read: "<op>: i/o timeout" with ErrTimeout as its cause when
// err is EAGAIN (what a socket with a time-out fails with once it passes),
// otherwise "<op>: <rt::ErrnoText(err)>".
rt::Error IoError(std::string_view op, int err);

// An address to connect to.
struct Addr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // "10.0.0.1:80", "[::1]:80", or a unix socket's path.
  std::string String() const;
};
// The address of a unix socket. A path that a socket address cannot hold
// (107 bytes at most) is refused, never cut: "unix socket path of N bytes
// does not fit a socket address (at most 107): <path>".
rt::Result<Addr> UnixAddr(std::string_view path);
// The address a resolver answered.
Addr FromSockaddr(const sockaddr* sa, socklen_t len);

// A socket of the address's family and the given type (SOCK_STREAM,
// SOCK_DGRAM), close-on-exec, connected to addr, in blocking mode. A TCP
// connect waits for the peer until the deadline; a unix stream connect
// waits until then for room in a listener's backlog, and when the deadline
// has already passed tries once without waiting. Errors: "socket: <why>",
// "connect: <why>"; one that passed its deadline has ErrTimeout as its
// cause ("i/o timeout", "connect: i/o timeout").
rt::Result<os::UniqueFd> Connect(const Addr& addr, int type, Deadline deadline);

// Connect to the unix socket file at path (SOCK_STREAM or SOCK_DGRAM), as
// a process running as root must: the path's last component must be the
// socket itself, not a symbolic link, and the socket must be owned by root
// or by this process's user, or the connect is refused ("connect: <path>
// is a symbolic link, not a socket", "... is not a socket", "... is owned
// by uid N, neither root nor this process's user (uid M)"). The file that
// was checked is the one connected to (through /proc/self/fd), so a link
// swapped in between is not followed either. Other errors as Connect's.
rt::Result<os::UniqueFd> ConnectUnixPath(const std::string& path, int type, Deadline deadline);

// Bounds every blocking send on fd by d (SO_SNDTIMEO); a send that waits
// longer fails with EAGAIN, which IoError reads as "i/o timeout".
void SetSendTimeout(int fd, std::chrono::nanoseconds d);
// TCP keep-alive probes after `period` of silence, and every `period` after.
void SetKeepAlive(int fd, std::chrono::milliseconds period);
// O_NONBLOCK on or off; false when fcntl fails (errno tells why).
bool SetNonBlocking(int fd, bool on);

// Waits until one of fds is ready or the deadline passes: the number of
// ready descriptors, 0 once the deadline has passed (without polling when it
// already had), -1 with errno set when poll fails. Interrupted waits go on.
int Poll(std::span<pollfd> fds, Deadline deadline);
// Waits until fd is ready for `events` (POLLIN, POLLOUT) or the deadline
// passes (ErrTimeout).
rt::Error WaitReady(int fd, short events, Deadline deadline);
// Writes all of data by the deadline; no SIGPIPE on a closed peer. Errors:
// ErrTimeout, "write: <why>".
rt::Error WriteFull(int fd, std::span<const uint8_t> data, Deadline deadline);
// Reads exactly buf.size() bytes by the deadline: rt::ErrEOF() when the peer
// closed before the first byte, rt::ErrUnexpectedEOF() when it closed later.
rt::Error ReadFull(int fd, std::span<uint8_t> buf, Deadline deadline);

// Sends all of data on a blocking socket, each wait bounded by its send
// time-out; no SIGPIPE on a closed peer. Answers how much was sent and the
// errno that stopped it (0 when all was sent, or when the socket took
// nothing more without an error).
struct Sent {
  size_t bytes = 0;
  int err = 0;
};
Sent SendAll(int fd, std::span<const uint8_t> data);

}  // namespace qx::sock
