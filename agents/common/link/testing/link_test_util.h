// Test helpers for the agent link: short temporary directories (a unix
// socket path must fit in 107 bytes), a listener playing the companion
// agent, and the companion's records. Tests only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/common/link/metric_agent_data.h"
#include "core/gob/encoder.h"
#include "core/runtime/chan.h"
#include "tests/support/loopback.h"

namespace qx::common::testutil {

// How long a test waits for something that should happen at once; only a
// fault makes it wait that long.
inline constexpr int kWaitMs = 10000;

// One accepted connection, seen from the companion's side.
class PeerConn {
 public:
  explicit PeerConn(int fd = -1) : fd_(fd) {}
  PeerConn(PeerConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  PeerConn& operator=(PeerConn&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~PeerConn() { Close(); }
  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Write(const std::vector<uint8_t>& b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // Reads until at least `want` bytes have arrived in all (or the stream
  // ends, or kWaitMs pass); appends them to *out. False at the end of the
  // stream or on a time-out.
  bool ReadAtLeast(size_t want, std::vector<uint8_t>* out) {
    const size_t start = out->size();
    while (out->size() - start < want) {
      if (!readSome(out)) return false;
    }
    return true;
  }
  // Reads until the link ends the stream; false on a time-out.
  bool ReadToEnd(std::vector<uint8_t>* out) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kWaitMs) <= 0) return false;
      uint8_t buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return n == 0;
      out->insert(out->end(), buf, buf + n);
    }
  }

 private:
  bool readSome(std::vector<uint8_t>* out) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out->insert(out->end(), buf, buf + n);
    return true;
  }
  int fd_;
};

// A unix stream listener at a path, as the companion agent would make.
class TestListener {
 public:
  explicit TestListener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TestListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The next connection; not ok() after kWaitMs without one.
  PeerConn Accept() {
    return PeerConn(testsupport::AcceptWithin(fd_, std::chrono::milliseconds(kWaitMs)));
  }
  // Whether a connection waits to be accepted right now.
  bool HasPending() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
};

// The companion's records, as its own gob encoder writes them.
inline const gob::Schema& MetricAgentDataSchema() {
  static const gob::Schema s{
      65, {{gob::WireType::Kind::kStruct, "MetricAgentData", 65, 0, 0, 0, {{"Type", gob::kUintId}, {"Name", gob::kStringId}, {"Value", gob::kStringId}}}}};
  return s;
}
inline void EncodeMetricAgentData(gob::Encoder& enc, const MetricAgentData& d, std::vector<uint8_t>& out) {
  std::vector<uint8_t> v;
  gob::Writer w(v);
  gob::StructWriter s(w);
  s.Uint(0, d.Type);
  s.String(1, d.Name);
  s.String(2, d.Value);
  s.End();
  enc.Encode(MetricAgentDataSchema(), v, out);
}

// Whether the queue is closed within kWaitMs.
inline bool ClosedSoon(const rt::ChanPtr<rt::Unit>& ch) {
  rt::RecvStatus st = rt::RecvStatus::kEmpty;
  ch->recv_for(std::chrono::milliseconds(kWaitMs), &st);
  return st == rt::RecvStatus::kClosed;
}

}  // namespace qx::common::testutil
