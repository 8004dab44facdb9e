// How API requests reach the network: the process-wide transport that the
// vendor API client uses for every request. Network set-up replaces it once
// at start-up, before the first request; afterwards it is only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/runtime/error.h"

namespace qx::api_client {

// Opens a TCP connection to host:port, already connected (directly, or
// through a SOCKS5 proxy, which is then given the host name). The caller owns
// the descriptor. Must give up by itself within its own time limits.
using DialFunc = std::function<rt::Result<int>(const std::string& host, uint16_t port)>;

// Chooses the HTTP proxy for one request URL: empty for a direct connection,
// otherwise the proxy's URL, whose user information (if any) is sent as
// basic proxy authorisation. An https request is tunnelled with CONNECT.
using ProxyFunc = std::function<rt::Result<std::string>(const std::string& url)>;

struct Transport {
  // Empty: connect directly (connect_timeout, TCP keep-alive every
  // keep_alive).
  DialFunc dial;
  // Empty: never an HTTP proxy.
  ProxyFunc proxy;
  // Non-empty: the PEM roots trusted instead of the operating system's
  // (override-os-certs).
  std::string root_certs_pem;
  // Tests only, never an option: a PEM file of roots trusted instead of the
  // operating system's, so a test server's own root can be trusted without
  // turning verification off.
  std::string test_ca_file;

  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds keep_alive{std::chrono::seconds(30)};
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds response_header_timeout{std::chrono::seconds(30)};
  // The whole request, the API client's limit.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
};

// A copy of the current transport (the default one until set).
Transport DefaultTransport();
void SetDefaultTransport(Transport t);

}  // namespace qx::api_client
