// Pipelined traffic of several connections whose requests and responses
// cross in flight (tests/support/pipelined_traffic.h), run through the
// connection sniffer in the synchronous and the asynchronous capture mode:
// every request is reported once, with its response's rows and latency, and
// no response is left without its request.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agents/proto/cassa/capture_harness.h"
#include "agents/proto/cassa/counters.h"
#include "tests/support/pipelined_traffic.h"

namespace qx::cassa {
namespace {

struct Case {
  const char* name;
  testsupport::PipelinedTrafficOptions traffic;
};

// What a run made of the traffic.
struct Figures {
  size_t events = 0;
  int withoutResponse = 0;  // events with no response data (the 1 µs floor)
  uint64_t rows = 0;
  int64_t latencyUsec = 0;
  uint64_t unmatched = 0;   // responses that found no pending request
};

Figures RunThrough(const std::string& path, sniffer::CapSyncMode mode) {
  preparedStmts().Clear();
  const counters::Snapshot before = Counters().Snapshot();
  harness::CaptureRun run = harness::RunCapture(path, Settings{}, "127.0.0.1:9042", true, mode);
  EXPECT_EQ(run.error, "");
  Figures f;
  f.events = run.events.size();
  for (const auto& e : run.events) {
    f.withoutResponse += e->Duration() == std::chrono::microseconds(1);
    f.rows += e->AffectedRows();
    f.latencyUsec += std::chrono::duration_cast<std::chrono::microseconds>(e->Duration()).count();
  }
  f.unmatched = Counters().Snapshot().Since(before).Get("unmatched_responses");
  return f;
}

TEST(CrossingSegments, EveryRequestIsPairedWithItsResponse) {
  using Opts = testsupport::PipelinedTrafficOptions;
  const Case cases[] = {
      {"in turn", Opts{}},
      {"in turn, responses of three segments", Opts{.bigResponseEvery = 5}},
      {"rare crossing", Opts{.serverCrossEvery = 300}},
      {"responses acknowledging the request segment before them", Opts{.serverCrossEvery = 3}},
      {"requests acknowledging the response segment before them", Opts{.clientCrossEvery = 3}},
      {"both", Opts{.serverCrossEvery = 2, .clientCrossEvery = 2}},
      {"both, deep pipelines", Opts{.depth = 64, .framesPerSegmentMax = 4, .serverCrossEvery = 2, .clientCrossEvery = 3}},
      {"both, LZ4 bodies", Opts{.serverCrossEvery = 2, .clientCrossEvery = 2, .lz4 = true}},
      {"both, without handshakes", Opts{.serverCrossEvery = 2, .clientCrossEvery = 2, .handshake = false}},
      {"both, responses of three segments",
       Opts{.serverCrossEvery = 2, .clientCrossEvery = 2, .bigResponseEvery = 5}},
      {"in turn, requests of three segments", Opts{.bigRequestEvery = 5}},
      {"both, requests and responses of three segments",
       Opts{.serverCrossEvery = 2, .clientCrossEvery = 2, .bigResponseEvery = 4, .bigRequestEvery = 5}},
      {"both, requests and responses of three segments, LZ4 bodies",
       Opts{.serverCrossEvery = 3, .clientCrossEvery = 2, .bigResponseEvery = 4, .bigRequestEvery = 5, .lz4 = true}},
  };
  for (const Case& c : cases) {
    testsupport::PcapWriter w;
    const testsupport::PipelinedTraffic t = testsupport::WritePipelinedTraffic(w, c.traffic);
    const std::string path = w.Finish();
    if (c.traffic.serverCrossEvery > 0) {
      ASSERT_GT(t.serverCrossed, 0) << c.name;
    }
    if (c.traffic.clientCrossEvery > 0) {
      ASSERT_GT(t.clientCrossed, 0) << c.name;
    }
    for (auto mode : {sniffer::CapSyncMode::kSync, sniffer::CapSyncMode::kAsync}) {
      SCOPED_TRACE(std::string(c.name) + (mode == sniffer::CapSyncMode::kSync ? ", sync" : ", async"));
      const Figures f = RunThrough(path, mode);
      EXPECT_EQ(f.events, static_cast<size_t>(t.requests));
      EXPECT_EQ(f.withoutResponse, 0);
      EXPECT_EQ(f.rows, t.rows);
      EXPECT_EQ(f.latencyUsec, t.latencyUsec);
      EXPECT_EQ(f.unmatched, 0u);
    }
  }
}

}  // namespace
}  // namespace qx::cassa
