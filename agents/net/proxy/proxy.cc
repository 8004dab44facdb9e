#include "agents/net/proxy/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agents/net/proxy/fdio.h"
#include "agents/net/proxy/per_host.h"
#include "core/gofmt/gofmt.h"
#include "core/netaddr/netaddr.h"

namespace qx::proxy {

DialerPtr Direct = std::make_shared<TcpDialer>();

namespace {

std::string AddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return netaddr::JoinHostPort(host, std::to_string(port));
}

void SetKeepAlive(int fd, std::chrono::milliseconds period) {
  if (period.count() <= 0) return;
  int on = 1;
  int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// One address: a non-blocking connect that waits until the deadline, then
// the descriptor back in blocking mode.
rt::Result<int> ConnectOne(const addrinfo* ai, std::chrono::milliseconds keep_alive, Deadline deadline) {
  UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return rt::Error::New("socket: " + rt::ErrnoText(errno));
  SetKeepAlive(fd.get(), keep_alive);
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return rt::Error::New("connect: " + rt::ErrnoText(errno));
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ErrTimeout();
      pollfd p{fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return rt::Error::New("poll: " + rt::ErrnoText(errno));
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return rt::Error::New("connect: " + rt::ErrnoText(soerr));
  }
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return rt::Error::New("fcntl: " + rt::ErrnoText(errno));
  }
  return fd.release();
}

}  // namespace

rt::Result<int> TcpDialer::Dial(const std::string& network, const std::string& address) {
  int family;
  if (network == "tcp") {
    family = AF_UNSPEC;
  } else if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else {
    return rt::Error::New("dial " + network + ": unknown network " + network);
  }
  const std::string op = "dial " + network;
  auto hp = netaddr::SplitHostPort(address);
  if (!hp) return hp.err().Wrap(op);
  const Deadline deadline = std::chrono::steady_clock::now() + connect_timeout_;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (gai != 0) {
    std::string why = gai == EAI_NONAME || gai == EAI_NODATA ? "no such host"
                      : gai == EAI_SERVICE                   ? "unknown port"
                      : gai == EAI_SYSTEM                    ? rt::ErrnoText(errno)
                                                             : gai_strerror(gai);
    return rt::Error::New(op + ": lookup " + hp->host + ": " + why);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);
  int count = 0;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) count++;

  // Each address gets a share of the time left (at least 2 s when there is
  // that much), so one address that drops packets cannot use it all.
  rt::Error first;
  int left_addrs = count;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next, left_addrs--) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (!first) first = ErrTimeout().Wrap(op + " " + AddrText(ai->ai_addr));
      break;
    }
    auto remaining = deadline - now;
    auto share = remaining / left_addrs;
    constexpr auto kSaneMinimum = std::chrono::seconds(2);
    if (share < kSaneMinimum) share = std::min<std::chrono::steady_clock::duration>(remaining, kSaneMinimum);
    auto fd = ConnectOne(ai, keep_alive_, now + share);
    if (fd) return fd;
    if (!first) first = fd.err().Wrap(op + " " + AddrText(ai->ai_addr));
  }
  if (!first) first = rt::Error::New(op + ": lookup " + hp->host + ": no such host");
  return first;
}

rt::Result<DialerPtr> FromURL(Url& u, DialerPtr forward) {
  if (u.host.empty() || u.scheme.empty()) return rt::Error::New("proxy: invalid URL");
  std::optional<Auth> auth;
  if (u.has_user) auth = Auth{u.username, u.has_password ? u.password : std::string()};
  if (auto hp = netaddr::SplitHostPort(u.host)) {
    std::optional<long> port = netaddr::ParsePortNumber(hp->port);
    if (!port || *port < 1 || *port > 65535) return rt::Error::New("proxy: invalid port in " + u.host);
  } else {
    std::string with_port = u.host + ":1080";
    if (!netaddr::SplitHostPort(with_port)) return rt::Error::New("proxy: invalid Host " + u.host);
    u.host = with_port;
  }
  if (u.scheme == "socks5" || u.scheme == "socks") {
    return NewSocks5("tcp", u.host, std::move(auth), std::move(forward));
  }
  return rt::Error::New("proxy: unknown scheme: " + u.scheme);
}

namespace {

// The dialer one proxy variable gives, or nothing.
DialerPtr FromVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return nullptr;
  std::string text = value;
  if (text.find("://") == std::string::npos) text = "socks://" + text;
  auto u = ParseUrl(text);
  if (!u) return nullptr;
  auto d = FromURL(*u, Direct);
  if (!d) return nullptr;
  return *d;
}

}  // namespace

DialerPtr FromEnvironment() {
  DialerPtr socks;
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    socks = FromVariable(name);
    if (socks) break;
  }
  if (!socks) return Direct;
  const char* no_proxy = std::getenv("NO_PROXY");
  if (no_proxy == nullptr || *no_proxy == '\0') no_proxy = std::getenv("no_proxy");
  if (no_proxy == nullptr || *no_proxy == '\0') return socks;
  auto per_host = std::make_shared<PerHost>(socks, Direct);
  per_host->AddFromString(no_proxy);
  return per_host;
}

}  // namespace qx::proxy
