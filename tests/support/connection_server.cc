/*
 * Runs a loopback listener whose acceptor thread starts one worker per connection; each worker
 * calls the handler and then closes the socket. mu_ guards stopping_, open_fds_, connections_ and
 * workers_. Stop shuts every open socket and the listener down, then joins the acceptor before the
 * workers.
 */
#include "tests/support/connection_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "tests/support/loopback.h"

namespace qx::testsupport {

ConnectionServer::ConnectionServer(const std::string& name, int backlog, Handler handler)
    : handler_(std::move(handler)) {
  listen_fd_ = ListenLoopback(backlog, &port_);
  if (listen_fd_ < 0) throw std::runtime_error(name + ": cannot listen on 127.0.0.1");
}

ConnectionServer::~ConnectionServer() {
  Stop();
  ::close(listen_fd_);
}

void ConnectionServer::Start() { acceptor_ = std::thread([this] { acceptLoop(); }); }

void ConnectionServer::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    // shutdown, not close: the descriptors stay valid for the threads still reading them, and
    // those threads close them through Close.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    ::shutdown(listen_fd_, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  // No new workers once the acceptor has ended.
  for (auto& t : workers_) t.join();
}

int ConnectionServer::Connections() const {
  std::lock_guard<std::mutex> lk(mu_);
  return connections_;
}

bool ConnectionServer::Track(int fd) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stopping_) return false;
  open_fds_.push_back(fd);
  return true;
}

void ConnectionServer::Close(int fd) {
  std::lock_guard<std::mutex> lk(mu_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

void ConnectionServer::acceptLoop() {
  for (;;) {
    // After Stop shuts the listener down, accept fails and the loop returns; other accept failures
    // are retried.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> lk(mu_);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // A connection accepted just as Stop begins is closed at once, so workers_ no longer changes
    // when Stop joins it.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    const int number = ++connections_;
    workers_.emplace_back([this, fd, number] {
      handler_(fd, number);
      Close(fd);
    });
  }
}

}  // namespace qx::testsupport
