/*
 * Runs GetApiTraffic on its own thread against a local HTTPS server, one tick at a time, and
 * checks each Sample's points. It also checks that totals carry over into a restarted task and
 * that closing the tick queue ends the task. The API client's stats are process-wide, so expected
 * values come from GetStats snapshots rather than from fixed numbers.
 */
#include "agents/sys/apitraffic/apitraffic.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "api-client/api_client.h"
#include "api-client/testing/test_transport.h"
#include "api-client/transport.h"
#include "core/telemetry/testing/telemetry_test_util.h"
#include "core/ts/ts.h"
#include "tests/support/https_server.h"

namespace qx::sys {
namespace {

constexpr const char* kReq = "agents.qx_cassa_query.api.total.req_count";
constexpr const char* kBytes = "agents.qx_cassa_query.api.total.bytes_sent";
constexpr const char* kAllReq = "agents.all.api.total.req_count";
constexpr const char* kAllBytes = "agents.all.api.total.bytes_sent";

using telemetry::testutil::Points;
using telemetry::testutil::PointsOf;

// The task on its own thread, fed one tick at a time; it goes on from
// `previous`, the totals of the task that ran before it.
class TrafficTask {
 public:
  // checkins_ is declared before state_, so the table already exists when Start is called; the
  // thread starts only after every member is built.
  explicit TrafficTask(ApiTrafficTotals& previous) : state_(checkins_.Start("GetApiTraffic")) {
    thread_ = std::thread(
        [this, &previous] { GetApiTraffic(samples_, 77, "qx-cassa-query", ticks_, *state_, previous); });
  }
  ~TrafficTask() { Stop(); }
  telemetry::Sample Tick(ts::Ts t) {
    // ticks_ has no buffer, so this send returns once the task has taken the tick; the recv then
    // waits for that tick's Sample.
    EXPECT_TRUE(ticks_.send(ts::Time(t)));
    std::optional<telemetry::Sample> s = samples_.recv();
    EXPECT_TRUE(s.has_value());
    // If no Sample arrives, an empty one is returned so the test can go on and report the failure.
    return s ? *s : telemetry::Sample{};
  }
  void Stop() {
    ticks_.close();
    // The joinable check makes the destructor's second Stop harmless.
    if (thread_.joinable()) thread_.join();
  }
  checkin::State& state() { return *state_; }
  rt::Chan<telemetry::Sample>& samples() { return samples_; }

 private:
  // The buffer of 10 lets the task send without waiting even when a test does not read.
  rt::Chan<telemetry::Sample> samples_{10};
  rt::Chan<rt::WallTime> ticks_{0};
  checkin::Table checkins_;
  checkin::StatePtr state_;
  std::thread thread_;
};

class ApiTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_unique<api_client::Client>("tok", server_.BaseURL() + "/api");
  }

  ApiTrafficTotals totals_;
  testsupport::HttpsServer server_;
  api_client::TrustTestServer trust_{server_.CaFile()};
  std::unique_ptr<api_client::Client> client_;
};

TEST_F(ApiTrafficTest, WithoutAnyRequestOnlyTheZeroTotalsAreSent) {
  // Earlier requests in this process would make the totals nonzero and add counter points.
  if (api_client::GetStats().Requests != 0) GTEST_SKIP() << "needs a process without API requests (run under ctest)";
  TrafficTask task(totals_);
  for (ts::Ts t = 1700000000; t < 1700000003; ++t) {
    telemetry::Sample s = task.Tick(t);
    EXPECT_EQ(s.Host, 77u);
    EXPECT_EQ(s.Timestamp, t);
    // Both totals and totals_ are zero, so no counter points and no per-endpoint points are
    // expected.
    EXPECT_EQ(PointsOf(s), (Points{{kReq, {'d', 0}}, {kBytes, {'d', 0}}}));
  }
  EXPECT_EQ(task.state().Get(), "OK");
}

TEST_F(ApiTrafficTest, IncreasesAreCountedOnceAndTotalsKeepGoing) {
  const api_client::Stats base = api_client::GetStats();
  ASSERT_FALSE(client_->Events.Create({}).Err);
  ASSERT_FALSE(client_->Agents.CheckIn(77, "qx-cassa-query", {}).Err);
  const api_client::Stats now = api_client::GetStats();
  // Two requests were made, so the request total must rise by exactly 2.
  ASSERT_EQ(now.Requests, base.Requests + 2);

  // totals_ starts at zero, so the first tick's increase equals the whole total, including the two
  // requests made above.
  TrafficTask task(totals_);
  // Requests made before the first tick: the first increase carries all of them.
  Points want = {{kReq, {'d', double(now.Requests)}},
                 {kBytes, {'d', double(now.BytesSent)}},
                 {kAllReq, {'c', double(now.Requests)}},
                 {kAllBytes, {'c', double(now.BytesSent)}}};
  for (const auto& [key, bytes] : now.BytesPerEndpoint) {
    want["agents.qx_cassa_query.api." + key + ".bytes_sent"] = {'d', double(bytes)};
  }
  EXPECT_EQ(PointsOf(task.Tick(1700000000)), want);

  // A second without traffic: the same totals, no increase.
  want.erase(kAllReq);
  // Nothing was sent between the ticks, so the totals equal `previous` and both counters are left
  // out.
  want.erase(kAllBytes);
  EXPECT_EQ(PointsOf(task.Tick(1700000001)), want);

  // A request without a body adds a request and no bytes.
  ASSERT_FALSE(client_->MakeRequest("GET", "/x", {}, nullptr, nullptr).Err);
  Points p = PointsOf(task.Tick(1700000002));
  EXPECT_EQ(p[kAllReq], std::make_pair('c', 1.0));
  // The byte total did not change, so there is no bytes counter point.
  EXPECT_EQ(p.count(kAllBytes), 0u);
  EXPECT_EQ(p[kReq], std::make_pair('d', double(now.Requests + 1)));
  EXPECT_EQ(p[kBytes], std::make_pair('d', double(now.BytesSent)));

  // One event: its compressed body size, under "events".
  const uint64_t events_before = now.BytesPerEndpoint.count("events") ? now.BytesPerEndpoint.at("events") : 0;
  ASSERT_FALSE(client_->Events.Create({}).Err);
  // The body the server last received is the number of bytes this request adds.
  const uint64_t sent = server_.Requests().back().body.size();
  p = PointsOf(task.Tick(1700000003));
  EXPECT_EQ(p[kAllReq], std::make_pair('c', 1.0));
  EXPECT_EQ(p[kAllBytes], std::make_pair('c', double(sent)));
  EXPECT_EQ(p["agents.qx_cassa_query.api.events.bytes_sent"], std::make_pair('d', double(events_before + sent)));
  EXPECT_EQ(task.state().Get(), "OK");
}

TEST_F(ApiTrafficTest, ARestartedTaskGoesOnFromTheLastPublishedTotals) {
  ASSERT_FALSE(client_->Events.Create({}).Err);
  {
    // The destructor stops the first task at the end of the scope, once it has stored its totals
    // in totals_.
    TrafficTask first(totals_);
    first.Tick(1700000000);
  }
  ASSERT_FALSE(client_->Events.Create({}).Err);
  const uint64_t sent = server_.Requests().back().body.size();
  TrafficTask second(totals_);
  Points p = PointsOf(second.Tick(1700000001));
  // The carried-over totals_ limit the increase to the one new request, not the whole history.
  EXPECT_EQ(p[kAllReq], std::make_pair('c', 1.0));
  EXPECT_EQ(p[kAllBytes], std::make_pair('c', double(sent)));
  p = PointsOf(second.Tick(1700000002));
  EXPECT_EQ(p.count(kAllReq), 0u);
}

TEST_F(ApiTrafficTest, ClosedTickQueueEndsTheTaskWithoutAnotherSample) {
  TrafficTask task(totals_);
  task.Tick(1700000000);
  task.Stop();
  std::optional<telemetry::Sample> more;
  // After Stop the task has ended without sending another Sample, so the queue is empty.
  EXPECT_EQ(task.samples().try_recv(more), rt::RecvStatus::kEmpty);
}

}  // namespace
}  // namespace qx::sys
