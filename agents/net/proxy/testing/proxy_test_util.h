// Scripted peers on loopback for the dialer tests: a listener that accepts
// one connection and runs a script over it on a task of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/net/proxy/proxy.h"
#include "core/runtime/error.h"
#include "tests/support/loopback.h"

namespace qx::proxy::testutil {

using Bytes = std::vector<uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A bound on every wait of a script, so a broken client fails the test
// instead of hanging it. Not a timing assumption: the client answers at once.
inline constexpr int kScriptWaitMs = 10000;

// Reads exactly n bytes; fewer when the peer closes or the wait bound passes.
inline Bytes ReadN(int fd, size_t n) {
  Bytes out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kScriptWaitMs) <= 0) break;
    uint8_t buf[4096];
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// Everything the peer sends until it closes its side.
inline Bytes ReadToClose(int fd) {
  Bytes out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kScriptWaitMs) <= 0) {
      ADD_FAILURE() << "the client did not close its connection";
      return out;
    }
    uint8_t buf[4096];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return out;
    out.insert(out.end(), buf, buf + r);
  }
}

inline void WriteAll(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t r = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return;
    done += static_cast<size_t>(r);
  }
}

// Listens on 127.0.0.1 and runs `script` over each accepted connection, one
// after the other, until `connections` were served.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int fd)> script, int connections = 1) : script_(std::move(script)) {
    listen_fd_ = testsupport::ListenLoopback(8, &port_);
    EXPECT_GE(listen_fd_, 0) << "listen on 127.0.0.1";
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; i++) {
        int fd = testsupport::AcceptWithin(listen_fd_, std::chrono::milliseconds(kScriptWaitMs));
        if (fd < 0) return;
        accepted_++;
        script_(fd);
        ::close(fd);
      }
    });
  }
  ~ScriptedServer() {
    Join();
    ::close(listen_fd_);
  }
  // Waits until the scripts ran (for checks on what they recorded).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A dialer that connects nothing: it notes each call and fails with
// "<name> <address>", so a test sees which dialer a choice went to.
class RecordingDialer : public Dialer {
 public:
  explicit RecordingDialer(std::string name) : name_(std::move(name)) {}
  rt::Result<os::UniqueFd> Dial(const std::string& network, const std::string& address) override {
    calls.push_back(network + " " + address);
    return rt::Error::New(name_ + " " + address);
  }
  std::vector<std::string> calls;

 private:
  std::string name_;
};

// Puts proxy::Direct back as it was.
class ScopedDirect {
 public:
  explicit ScopedDirect(DialerPtr d) : saved_(Direct) { Direct = std::move(d); }
  ~ScopedDirect() { Direct = saved_; }

 private:
  DialerPtr saved_;
};

// Clears every proxy variable for the test's lifetime, sets the given ones,
// and puts the old values back afterwards.
class ScopedProxyEnv {
 public:
  explicit ScopedProxyEnv(std::initializer_list<std::pair<const char*, const char*>> set = {}) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : set) ::setenv(name, value, 1);
  }
  ~ScopedProxyEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"SOCKS_SERVER", "ALL_PROXY",  "all_proxy",   "NO_PROXY",   "no_proxy",
                                           "HTTP_PROXY",   "http_proxy", "HTTPS_PROXY", "https_proxy"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace qx::proxy::testutil
