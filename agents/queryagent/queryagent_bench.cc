// Throughput of the query analytics: events per second through the metrics
// tables alone, through the fan-out and the metrics task, and the whole
// main road over a real capture (file, sniffer, decoder, fan-out, metrics).
// Each reports a ratio to a reference measured in the same run: a bare
// queue hand-off of the same events, and the bare libpcap loop over the file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agents/queryagent/testing/metrics_test_util.h"
#include "tests/road/decoder_run.h"
#include "tests/road/pipeline_run.h"
#include "tests/support/bare_pcap.h"
#include "tests/support/bare_pcap_bench.h"
#include "tests/support/paths.h"

namespace qx::queryagent {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Events like a busy server's: 200 families, 5 keyspaces, 50 clients, 3 verbs,
// a tag on every tenth, an error on every hundredth.
std::vector<query::QueryEventPtr> MakeEvents(size_t n) {
  std::vector<query::QueryEventPtr> out;
  out.reserve(n);
  const char* const verbs[] = {"select", "insert", "update"};
  const char* const actions[] = {"query", "execute", "execute", "execute"};
  for (size_t i = 0; i < n; ++i) {
    testutil::FakeEvent e;
    e.action = actions[i % 4];
    e.id = 0x9e3779b97f4a7c15ULL * (i % 200 + 1);
    e.db = "keyspace" + std::to_string(i % 5);
    e.origin = "10.0.1." + std::to_string(i % 50) + ":" + std::to_string(40000 + i % 1000);
    e.verb = verbs[i % 3];
    e.duration = std::chrono::microseconds(50 + static_cast<int64_t>(i % 5000));
    e.rows = i % 7;
    if (i % 10 == 0) e.tags = {{"app", "service" + std::to_string(i % 30)}};
    if (i % 100 == 0) e.error = "8704";
    out.push_back(testutil::Share(std::move(e)));
  }
  return out;
}

const std::vector<query::QueryEventPtr>& Events() {
  static const auto* events = new std::vector<query::QueryEventPtr>(MakeEvents(1 << 17));
  return *events;
}

// The metrics tables alone, with a batch every 100,000 events.
void BM_QueryMetricsAdd(benchmark::State& state) {
  const auto& events = Events();
  MetricsSettings settings;
  QueryMetrics m(settings);
  size_t i = 0, added = 0;
  rt::WallTime t = rt::RealClock().Now();
  for (auto _ : state) {
    m.Add(*events[i]);
    if (++i == events.size()) i = 0;
    if (++added % 100000 == 0) {
      t += std::chrono::seconds(1);
      benchmark::DoNotOptimize(m.Second(t));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(added));
}
BENCHMARK(BM_QueryMetricsAdd);

// One producer sending event by event, as the decoder does, into a queue
// of the query-event capacity; returns the seconds until the consumer side
// (here: a plain receiver) has taken everything.
double BareHandOff(const std::vector<query::QueryEventPtr>& events) {
  query::QueryEventChan ch(query::kQueryEventQueueSize);
  const auto start = Clock::now();
  std::thread consumer([&] {
    std::vector<query::QueryEventPtr> got;
    size_t n = 0;
    while (ch.recv_many(got, 256)) {
      n += got.size();
      got.clear();
    }
    benchmark::DoNotOptimize(n);
  });
  for (const auto& e : events) ch.send(e);
  ch.close();
  consumer.join();
  return Seconds(Clock::now() - start);
}

// The same events delivered by one producer to the fan-out in batches of
// the decoder's size (the metrics counted on the producer's task, the
// sampling queue dropping and drained) and the metrics task, until the
// task's last batch is on `stats`.
double FanOutAndMetrics(const std::vector<query::QueryEventPtr>& events, uint64_t* dropped) {
  FanOut fanOut;
  rt::Chan<telemetry::Sample> stats(400);
  rt::Chan<rt::WallTime> sec(1), min(1);
  MetricsSettings settings;
  auto counts = std::make_shared<MetricsConsumer>(settings);
  fanOut.AddConsumer(counts);
  auto sampled = fanOut.AddOutput(query::kQueryEventQueueSize, false);
  const auto start = Clock::now();
  std::thread metrics([&] { SampleMetrics(*counts, *fanOut.Ended(), stats, sec, min, settings, nullptr); });
  std::thread sampler([sampled] {
    std::vector<query::QueryEventPtr> got;
    while (sampled->recv_many(got, 256)) got.clear();
  });
  std::vector<query::QueryEventPtr> batch;
  for (const auto& e : events) {
    batch.push_back(e);
    if (batch.size() == cassa::kStageEvents) fanOut.Deliver(batch, true);
  }
  fanOut.Deliver(batch, true);
  fanOut.Close();
  metrics.join();
  const double s = Seconds(Clock::now() - start);
  sampler.join();
  benchmark::DoNotOptimize(stats.recv());
  *dropped += fanOut.Dropped();
  return s;
}

void BM_FanOutAndSampleMetrics(benchmark::State& state) {
  const auto& events = Events();
  double pipeline = 0, bare = 0;
  uint64_t dropped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bare += BareHandOff(events);
    state.ResumeTiming();
    pipeline += FanOutAndMetrics(events, &dropped);
  }
  const double n = static_cast<double>(events.size() * state.iterations());
  state.counters["events/s"] = n / pipeline;
  state.counters["bare_queue_events/s"] = n / bare;
  state.counters["time_vs_bare_queue"] = pipeline / bare;
  state.counters["sampling_dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_FanOutAndSampleMetrics)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string kLoad = "cqltrace-v3-load.pcap";

// The whole main road over the capture beside the bare libpcap loop.
void BM_CapturePipeline(benchmark::State& state) {
  const std::string path = testsupport::Testdata(kLoad);
  const int64_t packets = testsupport::BarePcapLoop(path);
  if (packets < 0) {
    state.SkipWithError("cannot read the capture");
    return;
  }
  double pipeline = 0, bare = 0;
  uint64_t events = 0;
  for (auto _ : state) {
    bare += testsupport::PausedBarePcapSeconds(state, path);
    const auto t0 = Clock::now();
    testutil::PipelineRun run = testutil::RunPipeline(path, cassa::harness::kCqltraceBinding, MetricsSettings{});
    pipeline += Seconds(Clock::now() - t0);
    if (!run.error.empty() || run.batches.empty()) {
      state.SkipWithError("the pipeline made no batch");
      return;
    }
    events += static_cast<uint64_t>(run.batches.back().Points.at("agents.qx_cassa_query.queries.tput").Value);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["packets/s"] = static_cast<double>(packets) * runs / pipeline;
  state.counters["events/s"] = static_cast<double>(events) / pipeline;
  state.counters["bare_packets/s"] = static_cast<double>(packets) * runs / bare;
  state.counters["time_vs_bare_loop"] = pipeline / bare;
}
BENCHMARK(BM_CapturePipeline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BarePcapLoop(benchmark::State& state) {
  testsupport::RunBarePcapLoopBenchmark(state, testsupport::Testdata(kLoad));
}
BENCHMARK(BM_BarePcapLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qx::queryagent

BENCHMARK_MAIN();
