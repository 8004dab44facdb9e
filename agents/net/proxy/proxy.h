// Dialers that open TCP connections for the vendor API client: directly,
// through a SOCKS5 proxy, or a per-destination choice between the two. A
// connection is a connected, blocking socket descriptor, owned by the
// caller. Nothing here logs; failures are error values, and no error text
// ever holds a proxy password.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agents/net/proxy/url.h"
#include "core/os/unique_fd.h"
#include "core/runtime/error.h"

namespace qx::proxy {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects to address ("host:port") over network ("tcp", "tcp4", "tcp6")
  // and answers the descriptor, or an error; gives up by its own deadline.
  virtual rt::Result<os::UniqueFd> Dial(const std::string& network, const std::string& address) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{std::chrono::seconds(30)};
inline constexpr std::chrono::milliseconds kDefaultKeepAlive{std::chrono::seconds(30)};

// The plain TCP dialer: resolves the host, tries its addresses in turn within
// the connect time-out, and turns on TCP keep-alive.
class TcpDialer : public Dialer {
 public:
  TcpDialer(std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout,
            std::chrono::milliseconds keep_alive = kDefaultKeepAlive)
      : connect_timeout_(connect_timeout), keep_alive_(keep_alive) {}
  rt::Result<os::UniqueFd> Dial(const std::string& network, const std::string& address) override;

 private:
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds keep_alive_;
};

// The direct dialer of the process. Network set-up replaces it, on the main
// thread before any dialer is built; a dialer that dials directly uses the
// value it had when that dialer was built.
extern DialerPtr Direct;

// Credentials of a proxy URL.
struct Auth {
  std::string User;
  std::string Password;
};

// How long a SOCKS5 proxy may take over the whole handshake once connected.
inline constexpr std::chrono::milliseconds kSocks5HandshakeTimeout{std::chrono::seconds(30)};

// A SOCKS5 client (RFC 1928 CONNECT, RFC 1929 user name and password) for
// the proxy at addr ("host:port"), reached through forward.
DialerPtr NewSocks5(std::string network, std::string addr, std::optional<Auth> auth, DialerPtr forward,
                    std::chrono::milliseconds handshake_timeout = kSocks5HandshakeTimeout);

// A dialer for the proxy URL (schemes "socks5" and "socks"); a host without
// a port gets ":1080", written back into u.host.
rt::Result<DialerPtr> FromURL(Url& u, DialerPtr forward);

// The SOCKS5 proxy named by SOCKS_SERVER, ALL_PROXY or all_proxy (the first
// usable one), bypassed for the destinations of NO_PROXY or no_proxy; Direct
// itself when none is usable.
DialerPtr FromEnvironment();

}  // namespace qx::proxy
