// The main road from a capture file to metric batches, for tests and
// benchmarks (header only, never linked into the agent): the connection
// sniffer reads the file with its generated filter, the Cassandra decoder
// puts query events on the query-event queue, the fan-out copies them to
// the metrics task (blocking) and to a stand-in for the sampling loop
// (dropping, or blocking with opts.blockFanout), and the metrics task puts its
// batches on `stats`. No ticks come: the batch made when the input closes
// holds the whole capture.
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
  auto events = std::make_shared<query::QueryEventChan>(query::kQueryEventQueueSize);
  FanOutputs fo = FanOut(events, query::kQueryEventQueueSize, blockFanout ? 2 : 1, blockFanout ? 0 : 1);
  rt::Chan<telemetry::Sample> stats(400);
  rt::Chan<rt::WallTime> sec(1), min(1);
  std::thread metrics([&] {
    rt::SetThreadName("SampleMetrics");
    SampleMetrics(*fo.outputs[0], stats, sec, min, settings, nullptr);
  });
  std::thread sampler([&run, out = fo.outputs[1]] {
    rt::SetThreadName("sampler");
    std::vector<query::QueryEventPtr> got;
    while (out->recv_many(got, 256)) {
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
  auto [sn, err] = sniffer::NewTcpDumpSniffer(path, binding, s, cassa::NewHandlerFactory(events, opts.decoder));
  if (err) {
    run.error = err.String();
  } else {
    sn->Run();
  }
  // The run loop's shutdown order: the query events first, `stats` once its producers ended.
  events->close();
  metrics.join();
  sampler.join();
  if (opts.drained) opts.drained();
  sec.close();
  min.close();
  stats.close();
  aggregator.join();
  connEvents->close();
  connReader.join();
  run.dropped = fo.dropped->load();
  return run;
}

}  // namespace qx::queryagent::testutil
