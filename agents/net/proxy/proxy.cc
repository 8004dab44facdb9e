/*
 * Opens TCP connections directly and builds proxy dialers from a URL or from the environment.
 * TcpDialer resolves the host with getaddrinfo, then tries each address in order under one
 * deadline and returns the first connected descriptor with keep-alive set. FromURL checks the URL,
 * completes its host:port and hands socks and socks5 URLs to NewSocks5 with the given forward
 * dialer. FromEnvironment takes the first usable proxy variable, forwarding through Direct, and
 * wraps it in a PerHost when a bypass list is set. Direct is shared state, read each time one of
 * these dialers is built.
 */
#include "agents/net/proxy/proxy.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agents/net/proxy/per_host.h"
#include "core/gofmt/gofmt.h"
#include "core/netaddr/netaddr.h"
#include "core/sock/sock.h"

namespace qx::proxy {

// A process-wide TcpDialer with the default time-outs; FromVariable and FromEnvironment read it
// when called, so a later replacement does not reach dialers built earlier.
DialerPtr Direct = std::make_shared<TcpDialer>();

// "tcp" maps to AF_UNSPEC so getaddrinfo may return both IPv4 and IPv6 addresses; an unknown
// network fails before any lookup.
rt::Result<os::UniqueFd> TcpDialer::Dial(const std::string& network, const std::string& address) {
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
  // The deadline is taken before the lookup, so resolver time counts against connect_timeout_.
  const sock::Deadline deadline = std::chrono::steady_clock::now() + connect_timeout_;

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  // An empty host is passed as nullptr; without AI_PASSIVE in hints, getaddrinfo then answers
  // loopback addresses.
  int gai = getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (gai != 0) {
    // EAI_SYSTEM means the real cause is in errno; codes without a short text fall back to
    // gai_strerror.
    std::string why = gai == EAI_NONAME || gai == EAI_NODATA ? "no such host"
                      : gai == EAI_SERVICE                   ? "unknown port"
                      : gai == EAI_SYSTEM                    ? rt::ErrnoText(errno)
                                                             : gai_strerror(gai);
    return rt::Error::New(op + ": lookup " + hp->host + ": " + why);
  }
  // Frees the result list on every return below, the successful one included.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);
  int count = 0;
  // The count lets each address get its share of the remaining time.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) count++;

  // Each address gets a share of the time left (at least 2 s when there is
  // that much), so one address that drops packets cannot use it all.
  rt::Error first;
  int left_addrs = count;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next, left_addrs--) {
    const sock::Addr addr = sock::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // A lapsed deadline is reported only if no address has failed yet, because the first failure
      // is the one returned.
      if (!first) first = sock::ErrTimeout().Wrap(op + " " + addr.String());
      break;
    }
    auto remaining = deadline - now;
    // left_addrs shrinks each pass, so later addresses split what is left: 30 s and 3 addresses
    // give 10 s each; 3 s and 3 addresses give 1 s, raised to min(3 s, 2 s) = 2 s; 1 s and 3
    // addresses give the whole 1 s.
    auto share = remaining / left_addrs;
    constexpr auto kSaneMinimum = std::chrono::seconds(2);
    if (share < kSaneMinimum) share = std::min<std::chrono::steady_clock::duration>(remaining, kSaneMinimum);
    auto fd = sock::Connect(addr, SOCK_STREAM, now + share);
    if (fd) {
      sock::SetKeepAlive(fd->get(), keep_alive_);
      return fd;
    }
    if (!first) first = fd.err().Wrap(op + " " + addr.String());
  }
  // first is still unset here only when the list held no address.
  if (!first) first = rt::Error::New(op + ": lookup " + hp->host + ": no such host");
  return first;
}

// Port must parse and lie in 1..65535; an absent password becomes an empty one, so Auth is present
// whenever the URL has a user.
rt::Result<DialerPtr> FromURL(Url& u, DialerPtr forward) {
  if (u.host.empty() || u.scheme.empty()) return rt::Error::New("proxy: invalid URL");
  std::optional<Auth> auth;
  if (u.has_user) auth = Auth{u.username, u.has_password ? u.password : std::string()};
  if (auto hp = netaddr::SplitHostPort(u.host)) {
    std::optional<long> port = netaddr::ParsePortNumber(hp->port);
    if (!port || *port < 1 || *port > 65535) return rt::Error::New("proxy: invalid port in " + u.host);
  } else {
    // "proxy.test" becomes "proxy.test:1080"; if even that does not split, the host itself is
    // malformed.
    std::string with_port = u.host + ":1080";
    if (!netaddr::SplitHostPort(with_port)) return rt::Error::New("proxy: invalid Host " + u.host);
    u.host = with_port;
  }
  // Both schemes build the same SOCKS5 client, which reaches the proxy over "tcp".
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
  // Parse and URL failures give nullptr, so the caller moves on to the next variable.
  if (!u) return nullptr;
  auto d = FromURL(*u, Direct);
  if (!d) return nullptr;
  return *d;
}

}  // namespace

DialerPtr FromEnvironment() {
  DialerPtr socks;
  // The first variable that yields a dialer wins; set but unusable ones are skipped.
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    socks = FromVariable(name);
    if (socks) break;
  }
  if (!socks) return Direct;
  const char* no_proxy = std::getenv("NO_PROXY");
  // NO_PROXY is preferred; no_proxy is read only when NO_PROXY is unset or empty.
  if (no_proxy == nullptr || *no_proxy == '\0') no_proxy = std::getenv("no_proxy");
  if (no_proxy == nullptr || *no_proxy == '\0') return socks;
  // The raw bypass list text is handed to PerHost, which chooses between socks and Direct per
  // destination.
  auto per_host = std::make_shared<PerHost>(socks, Direct);
  per_host->AddFromString(no_proxy);
  return per_host;
}

}  // namespace qx::proxy
