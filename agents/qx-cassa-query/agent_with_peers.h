// A fixture for tests that run the agent program (its test build, which also
// trusts the local test server's root) over a capture file against local
// peers: the vendor API on a local HTTPS server, qx-aggregator on a unix
// socket, and lock and run directories of the test's own. Host id 7.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/aggregator_listener.h"
#include "tests/support/https_server.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace qx::testsupport {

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
  // The agent in UTC, so that the times it writes read the same everywhere.
  std::unique_ptr<AgentChild> Start(const std::vector<std::string>& args) {
    return std::make_unique<AgentChild>(AgentE2EBinary(), args,
                                        std::vector<std::string>{"E2E_TEST_CA_FILE=" + api_.CaFile(), "TZ=UTC"});
  }
  AgentResult Run(const std::vector<std::string>& args) { return Start(args)->Wait(); }
  std::string CompanionPath() const { return dir_ + "/qx-cassa-metrics_7/ipc"; }
  std::string QueryLogPath() const { return dir_ + "/queries.csv"; }

  HttpsServer api_;
  std::unique_ptr<AggregatorListener> aggregator_;
  TempDir tmp_{"qx-agent"};
  const std::string dir_ = tmp_.path();
};

}  // namespace qx::testsupport
