// For tests whose clients talk to a local HTTPS test server: while a
// TrustTestServer lives, every client made trusts that server's own root;
// the process's transport before it comes back when it goes.
//
//   testsupport::HttpsServer server_;
//   api_client::TrustTestServer trust_{server_.CaFile()};  // after the server
#pragma once

#include <string>

#include "api-client/transport.h"

namespace qx::api_client {

class TrustTestServer {
 public:
  explicit TrustTestServer(const std::string& caFile) : saved_(DefaultTransport()) {
    Transport t;
    t.test_ca_file = caFile;
    SetDefaultTransport(t);
  }
  ~TrustTestServer() { SetDefaultTransport(saved_); }
  TrustTestServer(const TrustTestServer&) = delete;
  TrustTestServer& operator=(const TrustTestServer&) = delete;

 private:
  Transport saved_;
};

}  // namespace qx::api_client
