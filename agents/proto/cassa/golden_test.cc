// The events the decoder makes of every real capture in the repository's
// test data, run through the connection sniffer as the agent runs it
// (capture_harness.h), against what the captures hold (golden_captures.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <vector>
#include <map>
#include <set>
#include <string>

#include "agents/proto/cassa/cql_counters.h"
#include "tests/road/decoder_run.h"
#include "tests/road/golden_captures.h"
#include "tests/support/paths.h"

namespace qx::cassa {
namespace {

class GoldenCapture : public ::testing::TestWithParam<golden::GoldenCapture> {};

TEST_P(GoldenCapture, Events) {
  const golden::GoldenCapture& g = GetParam();
  preparedStmts().Clear();  // prepared ids of an earlier capture must not count
  const counters::Snapshot before = Counters().Snapshot();
  harness::CaptureRun run = harness::RunCapture(testsupport::Testdata(g.file), Settings{}, golden::BindingOf(g.file));
  ASSERT_EQ(run.error, "");
  std::map<std::string, int> actions, errors;
  std::set<std::string> keyspaces, digests;
  std::set<uint64_t> ids;
  uint64_t rows = 0, idSum = 0;
  int oneMicro = 0;
  for (const auto& e : run.events) {
    actions[e->Action()]++;
    if (!e->Error().empty()) errors[e->Error()]++;
    keyspaces.insert(e->Database());
    digests.insert(e->Digest());
    ids.insert(e->QueryID());
    rows += e->AffectedRows();
    idSum += e->QueryID();
    oneMicro += e->Duration() == std::chrono::microseconds(1);
    EXPECT_GE(e->Duration(), std::chrono::microseconds(1));
    EXPECT_LE(e->Duration(), std::chrono::seconds(1));
    EXPECT_EQ(e->User(), "");  // no capture has authentication
    EXPECT_FALSE(e->Origin().empty());
    EXPECT_NE(e->QueryID(), 0u);
    if (e->Action() == "execute") {
      EXPECT_TRUE(e->Digest().empty());
    } else {
      EXPECT_FALSE(e->Digest().empty());
    }
  }
  EXPECT_EQ(actions["query"], g.queries);
  EXPECT_EQ(actions["prepare"], g.prepares);
  EXPECT_EQ(actions["execute"], g.executes);
  EXPECT_EQ(run.events.size(), static_cast<size_t>(g.queries + g.prepares + g.executes));
  EXPECT_EQ(rows, g.rows);
  EXPECT_EQ(errors, g.errors);
  EXPECT_EQ(keyspaces, g.keyspaces);
  EXPECT_EQ(ids.size(), g.distinctIds);
  EXPECT_EQ(idSum, g.idSum);
  EXPECT_EQ(oneMicro, g.oneMicro);
  const counters::Snapshot counted = Counters().Snapshot().Since(before);
  EXPECT_EQ(counted.Get("unmatched_responses"), g.unmatched);
  // Every unmatched response of these captures is an EVENT or the READY to
  // a REGISTER: none is a loss, and every request has its response.
  EXPECT_EQ(counted.Get("orphan_responses"), 0u);
  EXPECT_EQ(counted.Get("unanswered_requests"), static_cast<uint64_t>(g.oneMicro));
  if (g.someDigest != nullptr) {
    EXPECT_TRUE(digests.count(g.someDigest)) << g.someDigest;
  }
}

INSTANTIATE_TEST_SUITE_P(Testdata, GoldenCapture, ::testing::ValuesIn(golden::kGoldenCaptures), golden::TestNameOf);

// The load capture prepares its statements on some connections and executes
// them on others. In the asynchronous mode each connection runs on a worker
// of its own pace, so an EXECUTE may be handled before the PREPARE answered
// earlier on another connection; it waits for it and is then reported as in
// the synchronous mode: the same events every time.
TEST(CaptureModes, AsyncAndAutoGiveTheEventsOfSync) {
  using Row = std::tuple<std::string, uint64_t, std::string, uint64_t, std::string, int64_t, int64_t>;
  auto rows = [](const harness::CaptureRun& run) {
    std::vector<Row> out;
    for (const auto& e : run.events) {
      out.emplace_back(e->Action(), e->QueryID(), e->Origin(), e->AffectedRows(), e->Error(), e->Duration().count(),
                       e->Timestamp().time_since_epoch().count());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string path = testsupport::Testdata("cqltrace-v3-load.pcap");
  preparedStmts().Clear();
  const auto sync = rows(harness::RunCapture(path, Settings{}, harness::kCqltraceBinding));
  ASSERT_EQ(sync.size(), 12u + 1u + 11775u);
  for (int run = 0; run < 25; ++run) {
    // 20 runs in the async mode, then 5 in the auto mode.
    const auto mode = run < 20 ? sniffer::CapSyncMode::kAsync : sniffer::CapSyncMode::kAuto;
    SCOPED_TRACE(std::string(run < 20 ? "async " : "auto ") + std::to_string(run));
    preparedStmts().Clear();
    const auto other = rows(harness::RunCapture(path, Settings{}, harness::kCqltraceBinding, true, mode));
    ASSERT_EQ(other.size(), sync.size());
    EXPECT_TRUE(other == sync);
  }
}

}  // namespace
}  // namespace qx::cassa
