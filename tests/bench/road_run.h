// What the road benchmarks share (header only: the test support library
// does not link the benchmark library): the main road run in this process
// and measured, the CPU and context switches of this process and of its
// ended children, and the spread every headline figure is reported with.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agents/proto/cassa/cql_connection_state.h"
#include "agents/proto/cassa/cql_counters.h"
#include "tests/road/pipeline_run.h"
#include "tests/support/bare_pcap.h"

namespace qx::bench {

// Context switches (voluntary and involuntary) of this process, every
// thread included, or of its children that have been waited for.
inline uint64_t ContextSwitches(int who = RUSAGE_SELF) {
  rusage ru{};
  getrusage(who, &ru);
  return static_cast<uint64_t>(ru.ru_nvcsw + ru.ru_nivcsw);
}

// CPU seconds (user + system) of the children that have been waited for.
inline double ChildrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct RoadResult {
  std::string error;
  double wall = 0, cpu = 0;  // cpu: user + system seconds of the whole process
  uint64_t mallocs = 0, csw = 0, events = 0;
};

// The async and auto modes' workers as the agent runs them by default
// (num-procs 1), and as many as a busy server might be given.
inline constexpr size_t kAgentAsyncWorkers = 1;
inline constexpr size_t kManyAsyncWorkers = 4;

// Runs the capture through the main road in this process as the run loop
// wires it (sniffer, decoder, fan-out with the metrics output blocking and
// the sampling output dropping and drained, metrics task) and measures from
// the sniffer's creation until the metrics task has counted the last event.
// `allocations`, when given, answers the process's allocations so far. A road
// that lost events is not measured: the metrics must have counted every
// event the decoder sent.
inline RoadResult RunRoad(const std::string& path, const std::string& binding, sniffer::CapSyncMode mode,
                          size_t asyncWorkers, const cassa::Settings& settings,
                          const std::function<uint64_t()>& allocations = {}) {
  using Clock = std::chrono::steady_clock;
  RoadResult res;
  uint64_t sentBefore = 0, m0 = 0, csw0 = 0;
  double cpu0 = 0;
  Clock::time_point t0;
  queryagent::testutil::PipelineOptions opts;
  opts.mode = mode;
  opts.asyncWorkers = asyncWorkers;
  opts.decoder = settings;
  opts.started = [&] {
    sentBefore = cassa::Counters().events_sent.Load();
    csw0 = ContextSwitches();
    m0 = allocations ? allocations() : 0;
    cpu0 = testsupport::ProcessCpuSeconds();
    t0 = Clock::now();
  };
  opts.drained = [&] {
    res.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    res.cpu = testsupport::ProcessCpuSeconds() - cpu0;
    res.mallocs = allocations ? allocations() - m0 : 0;
    res.csw = ContextSwitches() - csw0;
    res.events = cassa::Counters().events_sent.Load() - sentBefore;
  };
  queryagent::testutil::PipelineRun run = queryagent::testutil::RunPipeline(path, binding, {}, opts);
  res.error = run.error;
  double tput = 0;
  for (const auto& b : run.batches) {
    auto it = b.Points.find("agents.qx_cassa_query.queries.tput");
    if (it != b.Points.end()) tput += it->second.Value;
  }
  if (res.error.empty() && res.events == 0) res.error = "no events";
  if (res.error.empty() && static_cast<uint64_t>(tput) != res.events) {
    res.error = "the metrics counted " + std::to_string(static_cast<uint64_t>(tput)) + " of " +
                std::to_string(res.events) + " events";
  }
  return res;
}

inline double MinOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
inline double MaxOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// One pass per repetition, Reps repetitions, reported with their median,
// smallest and largest (and mean and deviation); the terminal shows only
// those, the JSON keeps every repetition too. Use: BENCHMARK(f)->Apply(WithSpread<5>).
template <int Reps>
void WithSpread(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(Reps)
      ->ComputeStatistics("min", MinOf)
      ->ComputeStatistics("max", MaxOf)
      ->DisplayAggregatesOnly(true)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace qx::bench
