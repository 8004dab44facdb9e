// The main road from a capture file to metric batches, for tests and
// benchmarks (header only, never linked into the agent): the connection
// sniffer reads the file with its generated filter, the Cassandra decoder
// delivers its query events to the fan-out, which counts them for the
// metrics on the decoder's task and queues them for a stand-in for the
// sampling loop (dropping, or blocking with opts.blockFanout), and the
// metrics task puts its batches on `stats`. No ticks come: the batch made
// when the fan-out closes holds the whole capture.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/cassa/cql_connection_state.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/queryagent/fanout.h"
#include "agents/queryagent/sample_metrics.h"
#include "core/runtime/task.h"

namespace qx::queryagent::testutil {

struct PipelineRun {
  std::string error;                       // empty when the file was read
  std::vector<telemetry::Sample> batches;  // in the order sent
  uint64_t sampled = 0;                    // events the sampling output delivered
  uint64_t dropped = 0;                    // events the sampling output dropped
};

struct PipelineOptions {
  bool blockFanout = false;  // the sampling output blocks instead of dropping
  sniffer::CapSyncMode mode = sniffer::CapSyncMode::kSync;
  // Workers of the async and auto modes.
  size_t asyncWorkers = sniffer::kDefaultAsyncWorkers;
  cassa::Settings decoder{};
  // For measurements of the road: called just before the sniffer is made,
  // and once the metrics task and the sampling stand-in have taken the last
  // event.
  std::function<void()> started{}, drained{};
};

inline PipelineRun RunPipeline(const std::string& path, const std::string& binding, const MetricsSettings& settings,
                               const PipelineOptions& opts = {}) {
  const bool blockFanout = opts.blockFanout;
  PipelineRun run;
  cassa::preparedStmts().Clear();  // statements prepared by an earlier run must not count
  auto fanOut = std::make_shared<FanOut>();
  auto counts = std::make_shared<MetricsConsumer>(settings);
  fanOut->AddConsumer(counts);
  auto sampled = fanOut->AddOutput(query::kQueryEventQueueSize, blockFanout);
  rt::Chan<telemetry::Sample> stats(400);
  rt::Chan<rt::WallTime> sec(1), min(1);
  std::thread metrics([&] {
    rt::SetThreadName("SampleMetrics");
    SampleMetrics(*counts, *fanOut->Ended(), stats, sec, min, settings, nullptr);
  });
  std::thread sampler([&run, sampled] {
    rt::SetThreadName("sampler");
    std::vector<query::QueryEventPtr> got;
    while (sampled->recv_many(got, 256)) {
      run.sampled += got.size();
      got.clear();
    }
  });
  std::thread aggregator([&run, &stats] {
    while (auto s = stats.recv()) run.batches.push_back(std::move(*s));
  });
  auto connEvents = rt::MakeChan<sniffer::ConnectionState>(64);
  std::thread connReader([connEvents] {
    while (connEvents->recv()) {
    }
  });

  if (opts.started) opts.started();
  sniffer::SnifferSettings s;
  s.connectionEvents = connEvents;
  s.syncMode = opts.mode;
  s.asyncWorkers = opts.asyncWorkers;
  auto [sn, err] = sniffer::NewTcpDumpSniffer(path, binding, s, cassa::NewHandlerFactory(fanOut, opts.decoder));
  if (err) {
    run.error = err.String();
  } else {
    sn->Run();
  }
  // The run loop's shutdown order: the query events first, `stats` once its producers ended.
  fanOut->Close();
  metrics.join();
  sampler.join();
  if (opts.drained) opts.drained();
  sec.close();
  min.close();
  stats.close();
  aggregator.join();
  connEvents->close();
  connReader.join();
  run.dropped = fanOut->Dropped();
  return run;
}

}  // namespace qx::queryagent::testutil
