// Network set-up of the vendor API client: connection time-outs, the proxy,
// and optionally the compiled-in root certificates, installed as the
// process-wide transport before the first request.
#pragma once

#include <chrono>
#include <string>

#include "core/runtime/error.h"

namespace qx::common {

inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kKeepAlive{30};
inline constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
inline constexpr std::chrono::seconds kResponseHeaderTimeout{30};
inline constexpr std::chrono::seconds kRequestTimeout{60};

// Builds the transport for proxy-uri and override-os-certs and installs it
// (api_client::SetDefaultTransport), and makes the direct dialer
// (kConnectTimeout, kKeepAlive) proxy::Direct. proxy_uri is:
//   ""                 no proxy; the proxy variables are ignored;
//   "auto"             a SOCKS5 proxy from SOCKS_SERVER, ALL_PROXY or all_proxy
//                      (with NO_PROXY), otherwise the HTTP proxies of
//                      HTTP_PROXY and HTTPS_PROXY (with NO_PROXY);
//   http(s)://...      that HTTP proxy for every request, its user
//                      information sent as basic proxy authorisation;
//   socks5://..., socks://...   that SOCKS5 proxy for every connection.
// Any other scheme fails with "unknown scheme <scheme>", a text that is no
// URL with its parse error; on failure nothing is installed. Error texts
// never hold the proxy's user information (it is masked).
rt::Error NetSetup(const std::string& proxy_uri, bool override_os_certs);

}  // namespace qx::common
