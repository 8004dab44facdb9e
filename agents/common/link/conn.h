// One connection of the local agent link: a unix stream socket to the
// companion agent. Workers share it; the descriptor is closed when the last
// of them lets go, so it is never closed twice and never while a worker
// still reads from it. Shutdown ends both directions at once and wakes a
// worker blocked in Read or Write on another task.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/os/unique_fd.h"
#include "core/runtime/clock.h"
#include "core/runtime/error.h"

namespace qx::common {

// How long one write (and the connect) may wait for the peer.
inline constexpr rt::Duration kLinkWriteTimeout = std::chrono::seconds(10);

class Conn {
 public:
  // Takes the connected descriptor; path names the peer in error texts.
  Conn(os::UniqueFd fd, std::string path);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Waits for at least one byte and answers how many were read (at most n);
  // rt::ErrEOF() when the peer ended the stream or the connection was shut
  // down.
  rt::Result<size_t> Read(uint8_t* buf, size_t n);
  // Writes all of b. A write that the peer does not take within the write
  // time-out set at dial fails.
  rt::Error Write(std::span<const uint8_t> b);
  // Ends both directions; any number of calls, from any task.
  void Shutdown();
  bool IsShutdown() const { return shut_.load(); }

 private:
  const os::UniqueFd fd_;
  const std::string path_;
  std::atomic<bool> shut_{false};
};
using ConnPtr = std::shared_ptr<Conn>;

// Decides whether the process at the other end may be talked to, from its
// credentials (SO_PEERCRED); an error says why not.
using PeerCheck = std::function<rt::Error(const ucred& peer)>;

// Root or the user this process runs as.
rt::Error DefaultPeerCheck(const ucred& peer);

// Connects a unix stream socket to path, refusing a path that is a
// symbolic link or a socket owned by neither root nor our user
// (sock::ConnectUnixPath), and checks the peer's credentials.
// The connect waits at most writeTimeout for a peer whose backlog is full.
// A path longer than a unix socket address holds is refused, never cut.
rt::Result<ConnPtr> DialUnix(const std::string& path, const PeerCheck& check, rt::Duration writeTimeout = kLinkWriteTimeout);

}  // namespace qx::common
