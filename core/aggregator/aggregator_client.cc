/*
 * Implements the three `Client` kinds behind `NewClient`. The UDP client resolves its destination
 * once and sends every `Write` as one `sendto` datagram. The unix client dials on demand under its
 * mutex and drops the connection after any failed or short send, so the next `Write` dials again,
 * until `Close`. The test client appends each write as a line to a process-wide buffer guarded by
 * `g_dummyMu`. `NewClient` chooses among these from the address first and the network second.
 */
#include "core/aggregator/aggregator_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/gofmt/gofmt.h"
#include "core/netaddr/netaddr.h"
#include "core/os/unique_fd.h"
#include "core/sock/sock.h"

namespace qx::aggregator_wire {

namespace {

// ---- UDP ----------------------------------------------------------------------

class udpclient : public Client {
 public:
  // Takes ownership of a socket that is already bound. `dst` is where every datagram goes, and
  // `addr` is used only in error texts.
  udpclient(os::UniqueFd fd, sock::Addr dst, std::string addr)
      : conn_(std::move(fd)), dst_(dst), addr_(std::move(addr)) {}

  // After `Close` the descriptor is empty, so a later `Write` fails with the closed text; a second
  // `Close` just resets an empty holder.
  rt::Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    conn_.reset();
    return {};
  }
  bool IsPacketOriented() override { return true; }
  void Reset() override {}
  rt::Result<int> Write(std::span<const uint8_t> b) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (!conn_) return rt::Error::New("write udp " + addr_ + ": " + std::string(sock::kClosedText));
    for (;;) {
      // The whole span goes out as one datagram, so an empty span sends an empty datagram.
      // `MSG_NOSIGNAL` turns a send failure into an `errno` instead of `SIGPIPE`, and an
      // interrupted call is retried.
      ssize_t n = ::sendto(conn_.get(), b.data(), b.size(), MSG_NOSIGNAL, dst_.get(), dst_.len);
      if (n >= 0) return static_cast<int>(n);
      if (errno == EINTR) continue;
      return sock::IoError("write udp " + addr_, errno);
    }
  }

 private:
  std::mutex mu_;  // Close may race a Write only in misuse; keep the descriptor safe anyway
  os::UniqueFd conn_;
  sock::Addr dst_;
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
  // An empty host is passed as null; since `AI_PASSIVE` is unset, `getaddrinfo` then resolves to
  // the loopback address.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // `EAI_SYSTEM` means the cause is in `errno` rather than in the resolver's own code.
    std::string why = rc == EAI_SYSTEM ? rt::ErrnoText(errno) : gai_strerror(rc);
    return rt::Error::New("lookup " + network + " " + addr + ": " + why);
  }
  // Like Go, prefer an IPv4 destination when the name has both.
  const addrinfo* pick = res;
  // Takes the first IPv4 result; with none, the first result of any family is kept, and for "udp6"
  // only IPv6 results exist.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // Copied out before `freeaddrinfo`, because `pick` points into the list that call releases.
  const sock::Addr dst = sock::FromSockaddr(pick->ai_addr, pick->ai_addrlen);
  ::freeaddrinfo(res);

  os::UniqueFd fd(::socket(dst.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd) return rt::Error::New("listen " + network + " :0: socket: " + rt::ErrnoText(errno));
  // An ephemeral local port, as for a listener on ":0".
  sockaddr_storage local{};
  // A zeroed address of the destination's family is the wildcard address with port 0, so the
  // kernel chooses the local port.
  local.ss_family = static_cast<sa_family_t>(dst.family());
  const socklen_t localLen = dst.family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), localLen) != 0) {
    return rt::Error::New("listen " + network + " :0: bind: " + rt::ErrnoText(errno));
  }
  // Bounds each blocking `sendto` by `kSendTimeout`.
  sock::SetSendTimeout(fd.get(), kSendTimeout);
  return ClientPtr(std::make_unique<udpclient>(std::move(fd), dst, addr));
}

// ---- unix stream --------------------------------------------------------------

namespace {

class unixclient : public Client {
 public:
  // Nothing is dialled here; `conn_` stays empty until the first `Write`.
  unixclient(sock::Addr dst, std::string path, rt::Duration sendTimeout)
      : dst_(dst), path_(std::move(path)), sendTimeout_(sendTimeout) {}

  // Clearing `dst_` as well is what makes later `Write` calls answer "closed" instead of dialling
  // again; a `Reset` after `Close` does not reopen it.
  rt::Error Close() override {
    std::lock_guard<std::mutex> lk(mux_);
    conn_.reset();
    dst_.reset();
    return {};
  }
  bool IsPacketOriented() override { return false; }
  void Reset() override {
    std::lock_guard<std::mutex> lk(mux_);
    conn_.reset();
  }
  rt::Result<int> Write(std::span<const uint8_t> b) override {
    std::lock_guard<std::mutex> lk(mux_);
    // No connection: refuse if closed, otherwise dial now. A dial failure is returned without
    // sending anything.
    if (!conn_) {
      if (!dst_) return rt::Error::New("UnixClient.Write: closed");
      if (rt::Error refused = dialLocked()) return refused;
    }
    const sock::Sent sent = sock::SendAll(conn_.get(), b);
    if (sent.err != 0) {
      // The connection is dropped on a send error, so the next `Write` dials afresh. The bytes
      // already sent are returned along with the error.
      conn_.reset();
      return rt::Result<int>(static_cast<int>(sent.bytes),
                             sock::IoError("write unix ->" + path_, sent.err));
    }
    // A short send without an error is also treated as failure, so no partial packet is followed
    // by more bytes on the same stream.
    if (sent.bytes < b.size()) {
      conn_.reset();
      return rt::Result<int>(static_cast<int>(sent.bytes),
                             rt::Error::New(gofmt::Sprintf("UnixClient.Write: Write returned with nr=%d for write len=%d",
                                                           sent.bytes, b.size())));
    }
    return static_cast<int>(sent.bytes);
  }

 private:
  // Connects without waiting (the deadline is now): a unix connect completes
  // at once or fails, and a listener whose backlog is full (one that stopped
  // accepting) fails it instead of holding the sender. The connection then
  // sends in blocking mode, each send bounded by the send time-out. Before
  // each connect the path is checked (ConnectUnixPath): a symbolic link, or
  // a socket of another user, is refused with why; any other failure reads
  // "cannot connect".
  rt::Error dialLocked() {
    auto fd = sock::ConnectUnixPath(path_, SOCK_STREAM, std::chrono::steady_clock::now());
    if (!fd) {
      const std::string why = fd.err().String();
      // A reason that begins "connect: <path> " keeps everything after the 9-byte "connect: ", so
      // the path check's reason reaches the caller. For example, it becomes "cannot connect: /x is
      // a symbolic link, not a socket". Any other failure gets the bare text.
      if (why.rfind("connect: " + path_ + " ", 0) == 0) {
        return rt::Error::New("UnixClient.Write: cannot connect: " + why.substr(9));
      }
      return rt::Error::New("UnixClient.Write: cannot connect");
    }
    sock::SetSendTimeout(fd->get(), sendTimeout_);
    conn_ = std::move(*fd);
    return {};
  }

  std::mutex mux_;
  std::optional<sock::Addr> dst_;  // none after Close
  os::UniqueFd conn_;              // none until the first Write
  std::string path_;
  rt::Duration sendTimeout_;
};

// ---- test client --------------------------------------------------------------

std::mutex g_dummyMu;
// Allocated once and never freed, so it stays usable whatever the order of static destruction;
// every access holds `g_dummyMu`.
std::string& dummyClientPayload() {
  static auto* s = new std::string();
  return *s;
}

class dummyClient : public Client {
 public:
  // Each new test client clears the shared buffer, so `DummyClientPayload` shows only what was
  // written since the last creation.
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
    // A newline is added when the write does not already end in one, so an empty write records a
    // blank line.
    const bool newline = b.empty() || b.back() != '\n';
    // A write is kept whole or not at all; one that would pass the limit, counting its added
    // newline, is dropped but still reported as fully written.
    if (p.size() + b.size() + (newline ? 1 : 0) <= kDummyClientPayloadLimit) {
      p.append(reinterpret_cast<const char*>(b.data()), b.size());
      if (newline) p.push_back('\n');
    }
    return static_cast<int>(b.size());
  }
};

}  // namespace

rt::Result<ClientPtr> UnixClient(const std::string& path, rt::Duration sendTimeout) {
  // The path is validated as a socket address here, so a path too long is refused at creation
  // rather than at the first `Write`.
  auto dst = sock::UnixAddr(path);
  if (!dst) return dst.err();
  return ClientPtr(std::make_unique<unixclient>(*dst, path, sendTimeout));
}

std::string DummyClientPayload() {
  std::lock_guard<std::mutex> lk(g_dummyMu);
  return dummyClientPayload();
}

rt::Result<ClientPtr> NewClient(const std::string& network, const std::string& addr) {
  // Checked before the network, so the test address selects the test client even for an unknown
  // network name.
  if (addr == kDummyClientAddress) return ClientPtr(std::make_unique<dummyClient>());
  std::string net = network;
  // With "auto", an empty address, or any address not starting with '/', goes to UDP.
  if (net == "auto") net = !addr.empty() && addr[0] == '/' ? "unix" : "udp";
  if (net == "udp" || net == "udp4" || net == "udp6") return UDPClient(net, addr);
  if (net == "unix") return UnixClient(addr);
  // The error names the network as the caller gave it.
  return rt::Error::New("unsupported network type: " + network);
}

}  // namespace qx::aggregator_wire
