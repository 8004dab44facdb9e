/*
 * Runs ConnectToMetrics against a test listener on a temporary socket path, with the test playing
 * the companion agent's side. The tests read the gob bytes the link writes, write server-variable
 * records back, watch the check-in table and the captured log, and step through reconnect pauses
 * with a manual clock. When the Go gob checker builds, the captured streams are also decoded by
 * Go; otherwise that final check is skipped. Each test runs the link on a detached thread and
 * waits on quit for it to finish.
 */
#include "agents/queryagent/link/connect_to_metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/common/link/testing/link_test_util.h"
#include "agents/queryagent/link/query_sample_record.h"
#include "agents/queryagent/link/testing/sample_expect.h"
#include "tests/gob/go_program.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qx::queryagent {
namespace {

using common::testutil::PeerConn;
using qx::testsupport::TempDir;
using common::testutil::TestListener;
using namespace std::chrono_literals;

// SetUp's directory name carries this same number, so the socket path built from it lands inside
// that directory.
constexpr uint64_t kHost = 12345;

// Waits (for real, briefly) until the condition holds; false after kWaitMs.
template <class P>
bool Eventually(P p) {
  // Real time, not the manual clock, because the link's threads run on their own and this only
  // polls for their effects.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(common::testutil::kWaitMs);
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One encoder for the whole list, as the sender uses on one connection, so type definitions appear
// only before the first sample. A failed encode fails the test.
std::vector<uint8_t> Expected(const std::vector<api_client::QuerySample>& samples) {
  gob::Encoder enc;
  std::vector<uint8_t> out;
  for (const auto& s : samples) EXPECT_FALSE(EncodeQuerySample(enc, s, out));
  return out;
}

class ConnectToMetricsTest : public ::testing::Test {
 protected:
  // Built once for the suite. On a failed build, the output is kept in built_error_ for the skip
  // message, and go_ stays null so each test skips its Go check.
  static void SetUpTestSuite() {
    if (!testsupport::GobCheck::Available()) return;
    go_ = new testsupport::GobCheck();
    std::string out;
    if (!go_->Build(&out)) {
      built_error_ = out;
      delete go_;
      go_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete go_;
    go_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The listener's socket file goes inside the per-host directory, so the directory has to exist
    // before the listener binds.
    std::filesystem::create_directory(dir_.path() + "/qx-cassa-metrics_12345");
    listener_ = std::make_unique<TestListener>(MetricsSocketPath(dir_.path(), kHost));
    ASSERT_TRUE(listener_->ok());
    // Reconnect pauses wait on this manual clock, so a test only gets past them by advancing it.
    opts_.clock = &clock_;
  }

  // Runs ConnectToMetrics on a task of its own, as the run loop does.
  void Start(rt::ChanPtr<api_client::QuerySample> samples, rt::ChanPtr<common::MetricAgentData> metricState = nullptr) {
    // Values are copied so the detached thread does not read fixture members after Start returns.
    // slot is the one pointer, so the test and the link share slot_.
    auto quit = quit_;
    auto slot = &slot_;
    auto opts = opts_;
    std::string runDir = dir_.path();
    auto checkins = checkins_;  // the task table lives as long as the detached link
    std::thread([=] { ConnectToMetrics(samples, quit, runDir, kHost, metricState, slot, *checkins, opts); }).detach();
  }
  // The link's report that it stopped.
  bool Quit() {
    // ConnectToMetrics sends 1 when the link ends; a timeout or any other value counts as failure.
    auto v = quit_->recv_for(std::chrono::milliseconds(common::testutil::kWaitMs));
    return v && *v == 1;
  }
  // What Go decodes from each of the streams.
  std::string GoDecode(const std::vector<std::vector<uint8_t>>& streams) {
    if (go_ == nullptr) return "no go: " + built_error_;
    std::vector<std::string> args{"decode-samples"};
    // Each stream goes to its own file, so Go decodes each with a fresh decoder under its own
    // "stream N" header.
    for (size_t i = 0; i < streams.size(); ++i) args.push_back(go_->WriteFile("c" + std::to_string(i), streams[i]));
    std::string out;
    if (!go_->Run(args, &out)) return "go failed: " + out;
    return out;
  }

  static testsupport::GobCheck* go_;
  static std::string built_error_;
  TempDir dir_;
  std::unique_ptr<TestListener> listener_;
  rt::ManualClock clock_;
  common::LinkOptions opts_;
  rt::ChanPtr<int> quit_ = rt::MakeChan<int>(0);
  common::ExitRequestSlot slot_;
  std::shared_ptr<checkin::Table> checkins_ = std::make_shared<checkin::Table>();
  testsupport::LogCapture logs_;
};
testsupport::GobCheck* ConnectToMetricsTest::go_ = nullptr;
std::string ConnectToMetricsTest::built_error_;

TEST_F(ConnectToMetricsTest, SamplesReachTheCompanionAsGobAndClosingTheQueueStopsTheLink) {
  auto samples = rt::MakeChan<api_client::QuerySample>(102);
  Start(samples);
  PeerConn c = listener_->Accept();
  ASSERT_TRUE(c.ok());
  api_client::QuerySample plain;
  plain.Query = 7;
  plain.Text = "SELECT 1";
  // Two samples on one connection: the bytes read must equal one encoder's output for both, in
  // order.
  const std::vector<api_client::QuerySample> sent{testutil::RichSample(), plain};
  for (const auto& s : sent) ASSERT_TRUE(samples->send(s));
  const std::vector<uint8_t> want = Expected(sent);
  std::vector<uint8_t> got;
  // Waits for the whole expected length because the writes can arrive in pieces.
  ASSERT_TRUE(c.ReadAtLeast(want.size(), &got));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(Eventually([this] { return checkins_->Get("forwardSamples") == "OK"; }));

  // Server variables are read and, with nobody to hand them to, dropped.
  gob::Encoder enc;
  std::vector<uint8_t> vars;
  // The Type 0 record is discarded by the reader, and the Type 3 one is dropped too because Start
  // was given no metricState.
  common::testutil::EncodeMetricAgentData(enc, {0, "", ""}, vars);
  common::testutil::EncodeMetricAgentData(enc, {3, "concurrent_reads", "32"}, vars);
  ASSERT_TRUE(c.Write(vars));
  EXPECT_TRUE(Eventually([this] { return checkins_->Get("collectServerVars") == "OK"; }));

  // Closing the queue makes the sender return kCommStop, which ends the link with no trailing
  // bytes on the connection.
  samples->close();
  ASSERT_TRUE(Quit());
  std::vector<uint8_t> rest;
  EXPECT_TRUE(c.ReadToEnd(&rest));
  EXPECT_TRUE(rest.empty());
  // ExitedOK: each check-in's last status was OK when its guard recorded the exit.
  EXPECT_EQ(checkins_->Get("connectToMetrics"), "ExitedOK");
  EXPECT_EQ(checkins_->Get("forwardSamples"), "ExitedOK");
  EXPECT_EQ(checkins_->Get("collectServerVars"), "ExitedOK");
  EXPECT_FALSE(logs_.Has("[WARN]")) << "a clean stop logs no warning";

  if (go_ == nullptr) GTEST_SKIP() << "go is not installed (./dev setup installs golang-go); Go check skipped " << built_error_;
  // Go must see a single stream with both samples, in the order sent.
  EXPECT_EQ(GoDecode({got}), "stream 0\n" + testutil::GoLine(sent[0]) + testutil::GoLine(sent[1]));
}

TEST_F(ConnectToMetricsTest, EveryNewConnectionIsANewStreamAndBadRecordsMakeTheLinkReconnect) {
  auto samples = rt::MakeChan<api_client::QuerySample>(102);
  Start(samples);
  api_client::QuerySample one, two;
  one.Query = 1;
  one.Text = "first";
  two.Query = 2;
  two.Text = "second";

  PeerConn c1 = listener_->Accept();
  ASSERT_TRUE(samples->send(one));
  std::vector<uint8_t> got1;
  // got1 keeps the first connection's bytes, type definitions included, for the Go check at the
  // end.
  ASSERT_TRUE(c1.ReadAtLeast(Expected({one}).size(), &got1));
  // Not a record stream: a message far over the size limit.
  ASSERT_TRUE(c1.Write({0xfc, 0x40, 0x00, 0x00, 0x00}));
  EXPECT_TRUE(Eventually([&] { return logs_.Has("error reading server vars: gob: message of 1073741824 bytes exceeds the limit of 1048576"); }));
  // AwaitSleepers waits until the link is asleep on the manual clock, so the Advance that follows
  // is not lost.
  clock_.AwaitSleepers(1);  // that connection was short: a pause first
  clock_.Advance(common::kReconnectInterval);

  PeerConn c2 = listener_->Accept();
  ASSERT_TRUE(c2.ok());
  ASSERT_TRUE(samples->send(two));
  std::vector<uint8_t> got2;
  ASSERT_TRUE(c2.ReadAtLeast(Expected({two}).size(), &got2));
  EXPECT_EQ(got2, Expected({two})) << "the new stream defines its types again";
  // The run loop's way to stop the link; the sample queue stays open.
  slot_.Close();
  ASSERT_TRUE(Quit());

  if (go_ == nullptr) GTEST_SKIP() << "go is not installed (./dev setup installs golang-go); Go check skipped " << built_error_;
  // Two files are two streams, and each must decode on its own with its own type definitions.
  EXPECT_EQ(GoDecode({got1, got2}), "stream 0\n" + testutil::GoLine(one) + "stream 1\n" + testutil::GoLine(two));
}

TEST_F(ConnectToMetricsTest, WithoutSamplesOnlyServerVarsAreReadAndNonZeroOnesForwarded) {
  // Room for both forwarded records, so the reader never blocks on a full channel here.
  auto metricState = rt::MakeChan<common::MetricAgentData>(8);
  Start(nullptr, metricState);
  PeerConn c = listener_->Accept();
  ASSERT_TRUE(c.ok());
  gob::Encoder enc;
  std::vector<uint8_t> vars;
  common::testutil::EncodeMetricAgentData(enc, {0, "ignored", "x"}, vars);
  common::testutil::EncodeMetricAgentData(enc, {3, "concurrent_reads", "32"}, vars);
  common::testutil::EncodeMetricAgentData(enc, {7, "cluster_name", "Test Cluster"}, vars);
  ASSERT_TRUE(c.Write(vars));
  // Records arrive in the order written, and the Type 0 one is never forwarded, so the first
  // received is Type 3.
  auto a = metricState->recv_for(std::chrono::milliseconds(common::testutil::kWaitMs));
  auto b = metricState->recv_for(std::chrono::milliseconds(common::testutil::kWaitMs));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Type, 3);
  EXPECT_EQ(a->Name, "concurrent_reads");
  EXPECT_EQ(b->Type, 7);
  EXPECT_EQ(b->Value, "Test Cluster");
  // A check-in that was never started reads as the empty string.
  EXPECT_EQ(checkins_->Get("forwardSamples"), "") << "no sample sender";
  // With no sample queue the run loop's stop request is what ends the link.
  ASSERT_TRUE(Eventually([&] { return slot_.IsSet(); }));
  slot_.Close();
  ASSERT_TRUE(Quit());
  // Nothing beyond the two non-zero records was forwarded.
  EXPECT_EQ(metricState->len(), 0u);
}

TEST_F(ConnectToMetricsTest, ASampleThatCannotBeEncodedIsReportedAndTheLinkReconnects) {
  auto samples = rt::MakeChan<api_client::QuerySample>(102);
  Start(samples);
  PeerConn c1 = listener_->Accept();
  api_client::QuerySample bad;
  bad.Query = 9;
  // A string in Plan makes encoding fail, as the expected log line shows. The sender then records
  // Error and asks for a reconnect.
  bad.Plan = std::string("a plan");
  ASSERT_TRUE(samples->send(bad));
  EXPECT_TRUE(Eventually([&] { return logs_.Has("error encoding sample: gob: type not registered for interface"); }));
  clock_.AwaitSleepers(1);
  // "Exited" rather than "ExitedOK", because the guard's exit follows an Error status.
  EXPECT_EQ(checkins_->Get("forwardSamples"), "Exited") << "its last status was Error";
  clock_.Advance(common::kReconnectInterval);
  PeerConn c2 = listener_->Accept();
  ASSERT_TRUE(c2.ok());
  samples->close();
  ASSERT_TRUE(Quit());
}

TEST(MetricsSocketPath, IsTheRunDirTheAgentDirAndIpc) {
  // A trailing slash, a doubled slash and "." are normalized away, and the largest uint64 host ID
  // is printed in full.
  EXPECT_EQ(MetricsSocketPath("/var/run/tarnwick", 12345), "/var/run/tarnwick/qx-cassa-metrics_12345/ipc");
  EXPECT_EQ(MetricsSocketPath("/var/run/tarnwick/", 1), "/var/run/tarnwick/qx-cassa-metrics_1/ipc");
  EXPECT_EQ(MetricsSocketPath("/var//run/./x", 18446744073709551615ull), "/var/run/x/qx-cassa-metrics_18446744073709551615/ipc");
}

}  // namespace
}  // namespace qx::queryagent
