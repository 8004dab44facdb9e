// A fixture for tests that run the agent program (its test build, which also
// trusts the local test server's root) over a capture file against local
// peers: the vendor API on a local HTTPS server, qx-aggregator on a unix
// socket, and lock and run directories of the test's own. Host id 7.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/aggregator_listener.h"
#include "tests/support/https_server.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace qx::testsupport {

// Waits (at most 10 s) until the API stand-in's requests satisfy `done`.
inline bool WaitForApi(HttpsServer& api, const std::function<bool(const std::vector<HttpRequest>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<HttpRequest> reqs = api.Requests();
    if (done(reqs)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    api.WaitForRequests(reqs.size() + 1, std::chrono::milliseconds(100));
  }
}

// Whether a request with that method and target (and a body, gunzipped, that
// holds bodyPart) arrived.
inline bool HasRequest(const std::vector<HttpRequest>& reqs, const std::string& method, const std::string& target,
                       const std::string& bodyPart = "") {
  for (const auto& r : reqs) {
    if (r.method == method && r.target == target && r.GunzippedBody().find(bodyPart) != std::string::npos) return true;
  }
  return false;
}

class AgentWithPeers : public ::testing::Test {
 protected:
  void SetUp() override { aggregator_ = AggregatorListener::Unix(dir_ + "/aggr.sock"); }
  void TearDown() override {
    api_.Stop();
    aggregator_.reset();
  }

  // The options that point the agent at the capture and the peers, then extra.
  std::vector<std::string> Args(const std::string& capture, const std::string& binding,
                                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> v = {"--dump-file=" + capture,
                                  "--binding=" + binding,
                                  "--api-token=t0k",
                                  "--host-id=7",
                                  "--log-type=stderr",
                                  "--lock-dir=" + dir_,
                                  "--run-dir=" + dir_,
                                  "--api-uri=" + api_.BaseURL() + "/api",
                                  "--aggr-uri=" + aggregator_->Address()};
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  }
  // The agent in UTC, so that the times it writes read the same everywhere;
  // extraEnv for its end-to-end settings (E2E_STATS_QUEUE_SIZE).
  std::unique_ptr<AgentChild> Start(const std::vector<std::string>& args, std::vector<std::string> extraEnv = {}) {
    extraEnv.insert(extraEnv.begin(), {"E2E_TEST_CA_FILE=" + api_.CaFile(), "TZ=UTC"});
    return std::make_unique<AgentChild>(AgentE2EBinary(), args, extraEnv);
  }
  AgentResult Run(const std::vector<std::string>& args, std::vector<std::string> extraEnv = {}) {
    return Start(args, std::move(extraEnv))->Wait();
  }
  std::string CompanionPath() const { return dir_ + "/qx-cassa-metrics_7/ipc"; }
  std::string QueryLogPath() const { return dir_ + "/queries.csv"; }

  HttpsServer api_;
  std::unique_ptr<AggregatorListener> aggregator_;
  TempDir tmp_{"qx-agent"};
  const std::string dir_ = tmp_.path();
};

}  // namespace qx::testsupport
