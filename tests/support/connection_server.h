// A listener on 127.0.0.1 for the test servers that serve each accepted
// connection on a thread of its own. Stop() shuts the listener and every
// tracked descriptor down, so that a handler's reads and writes fail and it
// returns, then joins the acceptor and every connection thread.
//
//   ConnectionServer conns_{"test proxy", 16, [this](int fd, int n) { Serve(fd, n); }};
//   conns_.Start();  // once the owner can serve
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qx::testsupport {

class ConnectionServer {
 public:
  // Runs for one accepted connection, numbered from 1. The descriptor is
  // closed once the handler returns.
  using Handler = std::function<void(int fd, int number)>;

  // Listens at once (throws std::runtime_error "<name>: cannot listen on
  // 127.0.0.1" when it cannot); accepts from Start() on.
  ConnectionServer(const std::string& name, int backlog, Handler handler);
  ~ConnectionServer();
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  void Start();
  void Stop();

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  int Connections() const;
  // Makes Stop() shut this descriptor down too (a relay's second socket);
  // false, and nothing tracked, once stopping.
  bool Track(int fd);
  // Forgets a tracked descriptor and closes it.
  void Close(int fd);

 private:
  void acceptLoop();

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  int connections_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace qx::testsupport
