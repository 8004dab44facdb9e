// A small HTTP proxy for tests that only tunnels (CONNECT) to loopback
// targets: it records each CONNECT with its Proxy-Authorization header,
// optionally demands one exact authorisation (407 otherwise), and relays the
// bytes both ways until either side closes. Targets other than 127.0.0.1,
// localhost and api.qx.invalid (the test certificates' name that never
// resolves, which this proxy takes for 127.0.0.1) get 403, so a test can
// never send traffic elsewhere. Any other request gets 405 and is only
// counted as a connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/connection_server.h"

namespace qx::testsupport {

struct ConnectRecord {
  std::string target;               // host:port of the CONNECT line
  std::string proxy_authorization;  // header value, empty when absent
};

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t Port() const { return conns_.port(); }
  // "http://" + userinfo ("user:pass@" or empty) + "127.0.0.1:<port>".
  std::string URL(const std::string& userinfo = "") const;
  // Tunnel only for this exact Proxy-Authorization value ("Basic ...").
  void RequireAuthorization(std::string value);

  std::vector<ConnectRecord> Requests() const;
  // Tunnels opened.
  int Tunnels() const;
  // Connections accepted, whatever they asked.
  int Connections() const;

  void Stop();

 private:
  void Serve(int fd);

  mutable std::mutex mu_;
  std::string required_auth_;
  std::vector<ConnectRecord> requests_;
  int tunnels_ = 0;
  ConnectionServer conns_;
};

}  // namespace qx::testsupport
