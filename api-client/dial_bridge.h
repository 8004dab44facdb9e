// Hands a connection made by a dial function (a SOCKS5 tunnel, say) to
// libcurl. libcurl 7.x calls connect() even on a socket its socket-option
// callback declares connected (CURL_SOCKOPT_ALREADY_CONNECTED), which fails
// with EISCONN; so curl gets a fresh socket whose connect reaches a one-shot
// loopback listener, and a relay task copies bytes between the accepted
// connection and the dialled one. TLS still runs end to end between curl and
// the server.
//
// The relay task belongs to a BridgeRelay: it ends, closing both sides, when
// either side closes, when its deadline passes, or when its owner ends it
// (Stop, or destroying the BridgeRelay, which also waits for the task). No
// relay outlives its owner.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "core/os/unique_fd.h"
#include "core/runtime/error.h"

namespace qx::api_client {

struct Bridge;

class BridgeRelay {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  BridgeRelay(const BridgeRelay&) = delete;
  BridgeRelay& operator=(const BridgeRelay&) = delete;
  // Ends the relay and waits for its task.
  ~BridgeRelay();

  // Ends the relay (idempotent); the task closes both sides and returns.
  void Stop();
  // Gives the relay a later deadline, for a request that reuses its
  // connection. Has no effect once the relay has ended.
  void ExtendTo(Deadline deadline);
  // Whether the task has closed both sides and returned.
  bool Done() const { return done_.load(); }

 private:
  friend rt::Result<Bridge> BridgeDialled(int dialled, Deadline deadline);
  BridgeRelay(os::UniqueFd listener, sockaddr_in expected_peer, os::UniqueFd dialled, os::UniqueFd wake,
              Deadline deadline);
  rt::Error Start();
  void Run();
  int AcceptCurl();
  void Copy(int accepted);
  // Waits until one of fds (the last is the wake-up) is ready; false when
  // the relay must end instead.
  bool Wait(pollfd* fds, nfds_t n);

  // The task closes the listener once curl is accepted (or never will be)
  // and the dialled connection when it ends; the owner closes what a task
  // that never started leaves.
  os::UniqueFd listener_;
  const sockaddr_in expected_peer_;
  os::UniqueFd dialled_;
  const os::UniqueFd wake_;  // eventfd: Stop() makes it readable
  mutable std::mutex mu_;
  Deadline deadline_;
  bool stop_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Bridge {
  int curl_fd = -1;          // unconnected socket for curl, bound to 127.0.0.1
  sockaddr_in connect_to{};  // where curl must connect it
  std::unique_ptr<BridgeRelay> relay;
};

// Takes ownership of `dialled`. The listener accepts only the connection
// that comes from curl_fd (any other local peer is turned away); the relay
// gives up at the deadline, whether or not curl ever connected.
rt::Result<Bridge> BridgeDialled(int dialled, BridgeRelay::Deadline deadline);

}  // namespace qx::api_client
