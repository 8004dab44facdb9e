/*
 * Builds the clients the aggregator senders write through. UDPClient resolves the address once,
 * binds an ephemeral local port and sends each Write as one datagram to that fixed destination.
 * UnixClient checks and stores the socket path without connecting. Its stream connection is dialed
 * on the first Write and dropped on a failed or short send or on Reset, so the next Write dials
 * again. NewClient chooses among these and a test client whose writes collect in a process-wide
 * buffer that DummyClientPayload returns.
 */
#include "core/aggregator/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/gofmt/gofmt.h"
#include "core/netaddr/netaddr.h"

namespace qx::aggregator {

namespace {

// An errno as Go writes it ("connection refused"); a send time-out reads as
// Go's deadline error.
std::string errnoText(int e) {
  if (e == EAGAIN || e == EWOULDBLOCK) return "i/o timeout";
  return rt::ErrnoText(e);
}

void setSendTimeout(int fd, rt::Duration d) {
  // The duration is split for timeval: 1.5 s is 1500000 us, giving tv_sec 1 and tv_usec 500000.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// ---- UDP ----------------------------------------------------------------------

class udpclient : public Client {
 public:
  udpclient(int fd, sockaddr_storage dst, socklen_t dstLen, std::string addr)
      : conn_(fd), dst_(dst), dstLen_(dstLen), addr_(std::move(addr)) {}
  ~udpclient() override { Close(); }

  // Calling Close twice does no harm, because conn_ is set to -1 after the first close.
  rt::Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
    return {};
  }
  bool IsPacketOriented() override { return true; }
  // There is no connection to drop, so Reset does nothing and every Write goes to the destination
  // resolved at creation.
  void Reset() override {}
  rt::Result<int> Write(std::span<const uint8_t> b) override {
    std::lock_guard<std::mutex> lk(mu_);
    // A Write after Close fails with Go's closed-connection text instead of using a descriptor
    // number that may have been reused.
    if (conn_ < 0) return rt::Error::New("write udp " + addr_ + ": use of closed network connection");
    for (;;) {
      // Each call sends one datagram. MSG_NOSIGNAL keeps a failure from raising SIGPIPE, and EINTR
      // resends the same datagram.
      ssize_t n = ::sendto(conn_, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dst_), dstLen_);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      return rt::Error::New("write udp " + addr_ + ": " + errnoText(errno));
    }
  }

 private:
  std::mutex mu_;  // Close may race a Write only in misuse; keep the descriptor safe anyway
  int conn_;
  sockaddr_storage dst_;
  socklen_t dstLen_;
  std::string addr_;
};

}  // namespace

rt::Result<ClientPtr> UDPClient(const std::string& network, const std::string& addr) {
  int family = AF_UNSPEC;
  if (network == "udp4") family = AF_INET;
  if (network == "udp6") family = AF_INET6;
  auto hp = netaddr::SplitHostPort(addr);
  if (!hp) return hp.err();
  const std::string& host = hp->host;
  const std::string& port = hp->port;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* res = nullptr;
  // An empty host, as in ":8125", passes NULL, and without AI_PASSIVE getaddrinfo then resolves a
  // loopback address.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno rather than in the return code.
    std::string why = rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc);
    return rt::Error::New("lookup " + network + " " + addr + ": " + why);
  }
  // Like Go, prefer an IPv4 destination when the name has both.
  const addrinfo* pick = res;
  // If the list has no IPv4 entry, pick stays on the first result.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  sockaddr_storage dst{};
  // The address is copied before freeaddrinfo because pick points into the list being freed.
  // sockaddr_storage is large enough for any family.
  std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
  const socklen_t dstLen = pick->ai_addrlen;
  const int fam = pick->ai_family;
  ::freeaddrinfo(res);

  const int fd = ::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return rt::Error::New("listen " + network + " :0: socket: " + errnoText(errno));
  // An ephemeral local port, as for a listener on ":0".
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(fam);
  // Apart from the family, local is all zero, so the bind takes the wildcard address and port 0,
  // and the kernel chooses the port.
  const socklen_t localLen = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    ::close(fd);
    return rt::Error::New("listen " + network + " :0: bind: " + errnoText(e));
  }
  // Each sendto is bounded by kSendTimeout. A time-out becomes "i/o timeout" through errnoText.
  setSendTimeout(fd, kSendTimeout);
  return ClientPtr(std::make_unique<udpclient>(fd, dst, dstLen, addr));
}

// ---- unix stream --------------------------------------------------------------

namespace {

class unixclient : public Client {
 public:
  unixclient(sockaddr_un dst, std::string path, rt::Duration sendTimeout)
      : dst_(dst), path_(std::move(path)), sendTimeout_(sendTimeout) {}
  ~unixclient() override { Close(); }

  rt::Error Close() override {
    std::lock_guard<std::mutex> lk(mux_);
    closeConnLocked();
    dst_.reset();
    return {};
  }
  bool IsPacketOriented() override { return false; }
  void Reset() override {
    std::lock_guard<std::mutex> lk(mux_);
    closeConnLocked();
  }
  rt::Result<int> Write(std::span<const uint8_t> b) override {
    std::lock_guard<std::mutex> lk(mux_);
    if (conn_ < 0) {
      // dst_ is emptied only by Close, so a Write after Close fails instead of dialing again.
      if (!dst_) return rt::Error::New("UnixClient.Write: closed");
      // The first Write dials, and so does the first Write after Reset or after a failed send.
      conn_ = dialLocked();
      if (conn_ < 0) return rt::Error::New("UnixClient.Write: cannot connect");
    }
    size_t done = 0;
    // A stream send may write only part of the buffer, so the loop resumes at done until the whole
    // of b is sent.
    while (done < b.size()) {
      const ssize_t n = ::send(conn_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        // A failed send drops the connection, so the next Write starts a fresh stream instead of
        // continuing after a partial message. The bytes already sent are returned together with
        // the error.
        closeConnLocked();
        return rt::Result<int>(static_cast<int>(done), rt::Error::New("write unix ->" + path_ + ": " + errnoText(e)));
      }
      // A zero-byte send ends the loop, and the check below reports the shortfall.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    if (done < b.size()) {
      closeConnLocked();
      return rt::Result<int>(static_cast<int>(done),
                             rt::Error::New(gofmt::Sprintf("UnixClient.Write: Write returned with nr=%d for write len=%d", done, b.size())));
    }
    return static_cast<int>(done);
  }

 private:
  // Connects without waiting: a unix connect completes at once or fails, and
  // a listener whose backlog is full (one that stopped accepting) fails it
  // with EAGAIN instead of holding the sender. The connection then sends in
  // blocking mode, each send bounded by the send time-out.
  int dialLocked() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    for (;;) {
      // connect is retried on EINTR. Passing the full sockaddr_un is fine because the path is
      // NUL-padded within it.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&*dst_), sizeof(sockaddr_un)) == 0) {
        const int flags = ::fcntl(fd, F_GETFL);
        // If the blocking flag cannot be restored, the socket is closed and the dial counts as
        // failed.
        if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
          setSendTimeout(fd, sendTimeout_);
          return fd;
        }
        break;
      }
      if (errno != EINTR) break;
    }
    ::close(fd);
    return -1;
  }
  void closeConnLocked() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

  std::mutex mux_;
  std::optional<sockaddr_un> dst_;  // none after Close
  int conn_ = -1;                   // none until the first Write
  std::string path_;
  rt::Duration sendTimeout_;
};

// ---- test client --------------------------------------------------------------

std::mutex g_dummyMu;
// The heap string is never freed, so it stays usable even during static destruction.
std::string& dummyClientPayload() {
  static auto* s = new std::string();
  return *s;
}

class dummyClient : public Client {
 public:
  // Each new dummy client clears the shared payload, so a test reads only what was written since
  // it created its client.
  dummyClient() {
    std::lock_guard<std::mutex> lk(g_dummyMu);
    dummyClientPayload().clear();
  }
  rt::Error Close() override { return {}; }
  bool IsPacketOriented() override { return true; }
  void Reset() override {}
  rt::Result<int> Write(std::span<const uint8_t> b) override {
    std::lock_guard<std::mutex> lk(g_dummyMu);
    std::string& p = dummyClientPayload();
    // A newline is added to writes that lack one. An empty write records just "\n".
    const bool newline = b.empty() || b.back() != '\n';
    // A write that would push the payload past kDummyClientPayloadLimit is dropped whole. For
    // example, with 10 bytes stored, "abc" needs 4 more bytes. The full length is still returned,
    // so callers see success.
    if (p.size() + b.size() + (newline ? 1 : 0) <= kDummyClientPayloadLimit) {
      p.append(reinterpret_cast<const char*>(b.data()), b.size());
      if (newline) p.push_back('\n');
    }
    return static_cast<int>(b.size());
  }
};

}  // namespace

rt::Result<ClientPtr> UnixClient(const std::string& path, rt::Duration sendTimeout) {
  sockaddr_un sa{};
  // sa is zeroed, so a path of at most sizeof(sun_path) - 1 bytes keeps a NUL terminator.
  if (path.empty() || path.size() >= sizeof(sa.sun_path)) {
    return rt::Error::New(gofmt::Sprintf("unix socket path of %d bytes does not fit a socket address (at most %d): %s",
                                         path.size(), sizeof(sa.sun_path) - 1, path));
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return ClientPtr(std::make_unique<unixclient>(sa, path, sendTimeout));
}

// The payload is returned as a copy taken under the lock, so it stays unchanged while other
// threads write.
std::string DummyClientPayload() {
  std::lock_guard<std::mutex> lk(g_dummyMu);
  return dummyClientPayload();
}

rt::Result<ClientPtr> NewClient(const std::string& network, const std::string& addr) {
  // The dummy address is checked before the network, so it wins whatever network is named.
  if (addr == kDummyClientAddress) return ClientPtr(std::make_unique<dummyClient>());
  std::string net = network;
  // With "auto", a leading '/' means unix: "/run/a.sock" becomes unix and "localhost:8125" becomes
  // udp.
  if (net == "auto") net = !addr.empty() && addr[0] == '/' ? "unix" : "udp";
  if (net == "udp" || net == "udp4" || net == "udp6") return UDPClient(net, addr);
  if (net == "unix") return UnixClient(addr);
  // The error names the network as given, which can be "auto" only if the rewrite above matched
  // nothing.
  return rt::Error::New("unsupported network type: " + network);
}

}  // namespace qx::aggregator
