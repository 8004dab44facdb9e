// Linked only into qx-cassa-query-e2e, the agent as the end-to-end tests run
// it, never into the program that ships: before program entry it adds the
// root certificate named by E2E_TEST_CA_FILE (a local test server's own
// root, tests/support/https_server.h) to the API transport's test-only
// setting, so that the tests reach a local HTTPS server with verification
// on. The shipped program has no such setting and reads no such variable.
#include <cstdlib>
#include <utility>

#include "api-client/transport.h"

namespace {

struct TrustTestRoot {
  TrustTestRoot() {
    const char* file = std::getenv("E2E_TEST_CA_FILE");
    if (file == nullptr || *file == '\0') return;
    qx::api_client::Transport t = qx::api_client::DefaultTransport();
    t.test_ca_file = file;
    qx::api_client::SetDefaultTransport(std::move(t));
  }
};

const TrustTestRoot trustTestRoot;

}  // namespace
