// The agent's CPU per packet over a driver's pipelined traffic (8
// connections, 464,095 packets, 360,000 QUERYs and EXECUTEs; generated at
// start, the same every run), each figure beside a bare libpcap read of the
// same file measured in the same repetition, as a ratio to it: CPU time, not
// wall time, which a shared machine disturbs far more.
//
//  - BM_Road/<mode>: the main road in this process (capture file, sniffer,
//    decoder keeping query texts as the agent does, fan-out, metrics task) in
//    the sync, auto and async capture modes (the last two with one worker,
//    the agent's default num-procs, and async again with four), and in sync
//    mode over the same traffic with LZ4 bodies. CPU of the whole process, every thread
//    included; allocations (every allocation of the process while the road
//    runs, through the allocator's hook) and context switches per event.
//  - BM_FullPath: the shipped agent as a child process over the capture file
//    with local stand-ins of all its peers (aggregator, vendor API, companion
//    agent, CSV query log); its CPU from start to exit, and in the same
//    repetition net of its start and end, in sync and in async mode.
//  - BM_AgentStartAndEnd: the same over a capture of one request: what the
//    full path's figure holds besides the packets.
//
// Every figure is reported with its median, smallest and largest of the
// repetitions. By hand:
//   bench_road --qx-write-capture driver|driver-lz4 PATH   writes the capture
//   bench_road --qx-road sync|auto|async PATH [PASSES]     passes of the road over it (default 1)
// (for example under perf record or valgrind --tool=callgrind).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/digest/digest.h"
#include "core/runtime/memory.h"
#include "tests/bench/road_run.h"
#include "tests/e2e/peers.h"
#include "tests/support/agent_process.h"
#include "tests/support/bare_pcap.h"
#include "tests/support/open_connections.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_writer.h"
#include "tests/support/pipelined_traffic.h"

#if QX_BENCH_MALLOC_HOOK
#include <gperftools/malloc_hook_c.h>
#endif

namespace qx::bench {
namespace {

// ---- allocations, counted by the allocator's hook (the agent's allocator) ---------------

#if QX_BENCH_MALLOC_HOOK
std::atomic<uint64_t> gAllocations{0};
void CountAllocation(const void*, size_t) { gAllocations.fetch_add(1, std::memory_order_relaxed); }
std::function<uint64_t()> AllocationCounter() {
  static const bool hooked = MallocHook_AddNewHook(&CountAllocation) != 0;
  if (!hooked) return {};
  return [] { return gAllocations.load(std::memory_order_relaxed); };
}
#else
// Built without tcmalloc (the sanitizer builds): allocations are not counted.
std::function<uint64_t()> AllocationCounter() { return {}; }
#endif

// ---- the capture ---------------------------------------------------------------------------

constexpr const char* kBinding = "127.0.0.1:9042";
// The agent's default max-digest-length.
constexpr int64_t kAgentMaxDigestLength = 2048;
constexpr int kRoadRepetitions = 5;

struct Capture {
  std::unique_ptr<testsupport::PcapWriter> writer;
  testsupport::PipelinedTraffic traffic;
  std::string path;
  int64_t packets = 0;
};

// The driver traffic (with LZ4 bodies or without), written once per process.
const Capture& DriverCapture(bool lz4) {
  static std::map<bool, Capture> made;
  Capture& c = made[lz4];
  if (c.writer == nullptr) {
    c.writer = std::make_unique<testsupport::PcapWriter>();
    c.traffic = testsupport::WritePipelinedTraffic(*c.writer, testsupport::DriverTraffic(lz4));
    c.path = c.writer->Finish();
    c.packets = static_cast<int64_t>(c.writer->frames());
  }
  return c;
}

// A capture of one connection with one QUERY and its answer.
const Capture& OneRequestCapture() {
  static Capture c;
  if (c.writer == nullptr) {
    testsupport::PipelinedTrafficOptions o;
    o.connections = 1;
    o.requestsPerConnection = 1;
    c.writer = std::make_unique<testsupport::PcapWriter>();
    c.traffic = testsupport::WritePipelinedTraffic(*c.writer, o);
    c.path = c.writer->Finish();
    c.packets = static_cast<int64_t>(c.writer->frames());
  }
  return c;
}

// The bare read's CPU per packet and the road's beside it.
void PerPacket(benchmark::State& state, const Capture& c, double bareCpu, double cpu) {
  const double packets = static_cast<double>(c.packets);
  state.counters["packets"] = packets;
  state.counters["cpu_s"] = cpu;
  state.counters["cpu_us_per_packet"] = cpu / packets * 1e6;
  state.counters["bare_cpu_us_per_packet"] = bareCpu / packets * 1e6;
  state.counters["cpu_vs_bare"] = cpu / bareCpu;
}

// The CPU seconds of a bare read of the capture, or 0 when it failed (the
// benchmark is skipped then).
double BareCpu(benchmark::State& state, const Capture& c) {
  std::string err;
  const double bare = testsupport::BarePcapCpuSeconds(c.path, 5, &err);
  if (bare > 0) return bare;
  state.SkipWithError(("the bare read failed: " + err).c_str());
  return 0;
}

// ---- the road in this process ----------------------------------------------------------------

void BM_Road(benchmark::State& state, sniffer::CapSyncMode mode, size_t workers, bool lz4) {
  const Capture& c = DriverCapture(lz4);
  cassa::Settings settings;
  settings.CaptureQueryFulltext = true;  // as the agent keeps them while it samples
  digest::SetMaxDigestLen(kAgentMaxDigestLength);
  const auto allocations = AllocationCounter();
  for (auto _ : state) {
    const double bare = BareCpu(state, c);
    if (bare <= 0) return;
    const RoadResult r = RunRoad(c.path, kBinding, mode, workers, settings, allocations);
    if (r.error.empty() && r.events != static_cast<uint64_t>(c.traffic.requests)) {
      state.SkipWithError(("the road made " + std::to_string(r.events) + " events of " +
                           std::to_string(c.traffic.requests) + " requests")
                              .c_str());
      return;
    }
    if (!r.error.empty()) {
      state.SkipWithError(("the road lost events or failed: " + r.error).c_str());
      return;
    }
    PerPacket(state, c, bare, r.cpu);
    const double events = static_cast<double>(r.events);
    state.counters["events"] = events;
    state.counters["events/s"] = events / r.wall;
    state.counters["ctxsw/event"] = static_cast<double>(r.csw) / events;
    if (allocations) state.counters["allocs/event"] = static_cast<double>(r.mallocs) / events;
  }
}
BENCHMARK_CAPTURE(BM_Road, sync, sniffer::CapSyncMode::kSync, kAgentAsyncWorkers, false)
    ->Apply(WithSpread<kRoadRepetitions>);
BENCHMARK_CAPTURE(BM_Road, auto, sniffer::CapSyncMode::kAuto, kAgentAsyncWorkers, false)
    ->Apply(WithSpread<kRoadRepetitions>);
BENCHMARK_CAPTURE(BM_Road, async, sniffer::CapSyncMode::kAsync, kAgentAsyncWorkers, false)
    ->Apply(WithSpread<kRoadRepetitions>);
// The same spread over more workers: the decoding then runs on several cores.
BENCHMARK_CAPTURE(BM_Road, async_4_workers, sniffer::CapSyncMode::kAsync, kManyAsyncWorkers, false)
    ->Apply(WithSpread<kRoadRepetitions>);
BENCHMARK_CAPTURE(BM_Road, sync_lz4, sniffer::CapSyncMode::kSync, kAgentAsyncWorkers, true)
    ->Apply(WithSpread<kRoadRepetitions>);

// ---- the shipped agent with its peers --------------------------------------------------------

struct AgentRun {
  std::string error;
  double wall = 0, cpu = 0;  // cpu: user + system seconds of the agent process
  uint64_t csw = 0;
  double events = 0;  // counted by the metrics at the aggregator
  double peakRssMiB = 0;
};

// The peak resident size (VmHWM) of a running process in kB; -1 once it is
// gone. (A child's ru_maxrss would include this program's own, which the
// child carries across its exec.)
long PeakRssKb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Runs the agent over the capture with stand-ins of every peer (and `extra`
// arguments), waits for its end and for the metrics of all `requests` at the
// aggregator, and checks that the other peers heard from it. Its peak
// resident size is read every millisecond while it runs.
AgentRun RunShippedAgent(const std::string& path, double requests, const std::vector<std::string>& extra = {},
                         const std::string& binary = testsupport::AgentBinary()) {
  AgentRun res;
  e2e::Peers peers(7, "qx-bench");
  std::vector<std::string> args = peers.AgentArgs();
  args.push_back("--dump-file=" + path);
  args.push_back(std::string("--binding=") + kBinding);
  args.insert(args.end(), extra.begin(), extra.end());
  const double cpu0 = ChildrenCpuSeconds();
  const uint64_t csw0 = ContextSwitches(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  testsupport::AgentResult out;
  {
    testsupport::AgentChild agent(binary, args, {"TZ=UTC"});
    long peakKb = 0;
    while (!agent.Ended() && std::chrono::steady_clock::now() - t0 < std::chrono::minutes(5)) {
      peakKb = std::max(peakKb, PeakRssKb(agent.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    res.peakRssMiB = static_cast<double>(peakKb) / 1024.0;
    if (!agent.WaitEnded(std::chrono::seconds(1))) {
      res.error = "the agent did not end within 5 minutes of its capture file";
      return res;
    }
    out = agent.Wait();
  }
  res.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  res.cpu = ChildrenCpuSeconds() - cpu0;
  res.csw = ContextSwitches(RUSAGE_CHILDREN) - csw0;
  if (out.status != 0) {
    res.error = "the agent ended with status " + std::to_string(out.status) + ": " + out.LastErrLine();
    return res;
  }
  // Its last batch may still be on its way through the socket.
  const std::string families = R"(host\.queries\.[qpec]\.[0-9a-f]{16}\.tput)";
  const double want = requests;
  std::vector<telemetry::Observation> points = peers.aggregator().Points();
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       e2e::Sum(points, families) < want && std::chrono::steady_clock::now() < deadline;) {
    peers.aggregator().WaitPoints(points.size() + 1, std::chrono::milliseconds(200));
    points = peers.aggregator().Points();
  }
  res.events = e2e::Sum(points, families);
  if (res.events != want) {
    res.error = "the aggregator counted " + std::to_string(static_cast<uint64_t>(res.events)) + " of " +
                std::to_string(static_cast<uint64_t>(want)) + " requests";
  } else if (e2e::Catalogue(peers.api().Requests()).empty()) {
    res.error = "the API received no digest";
  } else if (!peers.companion().WaitFor([](const std::vector<std::string>& s) { return !s.empty(); })) {
    res.error = "the companion agent received nothing";
  }
  return res;
}

// Each repetition also runs the agent over the capture of one request, in
// sync and in async mode, and over the capture in async mode: its packets
// net of start and end as a multiple of the bare read (net_x_bare, and
// async_net_x_bare), and async's net over sync's (async_over_sync), each of
// the same repetition, so that their medians are medians of per-repetition
// ratios.
//
// With QX_BENCH_REFERENCE_AGENT naming another build of the agent (an earlier
// one, say), each repetition also runs that build over both captures in sync
// mode: its packets net of start and end as a multiple of the same bare read
// (reference_net_x_bare) and this build's over the reference's
// (net_over_reference).
void BM_FullPath(benchmark::State& state) {
  const char* refEnv = std::getenv("QX_BENCH_REFERENCE_AGENT");
  const std::string reference = refEnv != nullptr ? refEnv : "";
  const Capture& c = DriverCapture(false);
  const Capture& one = OneRequestCapture();
  const std::vector<std::string> async = {"--capture-mode=async"};
  for (auto _ : state) {
    const double bare = BareCpu(state, c);
    if (bare <= 0) return;
    const AgentRun r = RunShippedAgent(c.path, static_cast<double>(c.traffic.requests));
    const AgentRun start = RunShippedAgent(one.path, static_cast<double>(one.traffic.requests));
    const AgentRun a = RunShippedAgent(c.path, static_cast<double>(c.traffic.requests), async);
    const AgentRun aStart = RunShippedAgent(one.path, static_cast<double>(one.traffic.requests), async);
    for (const AgentRun* run : {&r, &start, &a, &aStart}) {
      if (!run->error.empty()) {
        state.SkipWithError(run->error.c_str());
        return;
      }
    }
    PerPacket(state, c, bare, r.cpu);
    state.counters["events"] = r.events;
    state.counters["events/s"] = r.events / r.wall;
    state.counters["ctxsw/event"] = static_cast<double>(r.csw) / r.events;
    state.counters["wall_s"] = r.wall;
    const double net = r.cpu - start.cpu, asyncNet = a.cpu - aStart.cpu;
    state.counters["net_cpu_us_per_packet"] = net / static_cast<double>(c.packets) * 1e6;
    state.counters["net_x_bare"] = net / bare;
    state.counters["async_net_x_bare"] = asyncNet / bare;
    if (net > 0) state.counters["async_over_sync"] = asyncNet / net;
    if (!reference.empty()) {
      const AgentRun ref = RunShippedAgent(c.path, static_cast<double>(c.traffic.requests), {}, reference);
      const AgentRun refStart = RunShippedAgent(one.path, static_cast<double>(one.traffic.requests), {}, reference);
      for (const AgentRun* run : {&ref, &refStart}) {
        if (!run->error.empty()) {
          state.SkipWithError(("the reference: " + run->error).c_str());
          return;
        }
      }
      const double refNet = ref.cpu - refStart.cpu;
      state.counters["reference_net_x_bare"] = refNet / bare;
      if (refNet > 0) state.counters["net_over_reference"] = net / refNet;
    }
  }
}
BENCHMARK(BM_FullPath)->Apply(WithSpread<kRoadRepetitions>);

void BM_AgentStartAndEnd(benchmark::State& state) {
  for (auto _ : state) {
    const Capture& one = OneRequestCapture();
    const AgentRun r = RunShippedAgent(one.path, static_cast<double>(one.traffic.requests));
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.counters["cpu_s"] = r.cpu;
    state.counters["wall_s"] = r.wall;
  }
}
BENCHMARK(BM_AgentStartAndEnd)->Apply(WithSpread<3>);

// The shipped agent's peak memory over 8,000 and 100,000 open connections,
// each with a half-sent request, with max-conn as large as the connections
// (the default 8,000 for the first).
void BM_AgentPeakMemory(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  static std::map<int, std::unique_ptr<testsupport::PcapWriter>> writers;
  static std::map<int, std::string> paths;
  if (writers[conns] == nullptr) {
    writers[conns] = std::make_unique<testsupport::PcapWriter>();
    paths[conns] = testsupport::OpenConnectionsCapture(*writers[conns], conns);
  }
  std::vector<std::string> extra;
  if (conns > 8000) extra.push_back("--max-conn=" + std::to_string(conns));
  for (auto _ : state) {
    const AgentRun r =
        RunShippedAgent(paths[conns], static_cast<double>(conns) * testsupport::kOpenConnectionQueries, extra);
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.counters["connections"] = conns;
    state.counters["peak_rss_MiB"] = r.peakRssMiB;
    state.counters["cpu_s"] = r.cpu;
    state.counters["cpu_us_per_connection"] = r.cpu / conns * 1e6;
  }
}
BENCHMARK(BM_AgentPeakMemory)->Arg(8000)->Arg(100000)->Apply(WithSpread<3>);

// ---- by hand ---------------------------------------------------------------------------------

int WriteCapture(const std::string& kind, const std::string& path) {
  if (kind != "driver" && kind != "driver-lz4") return 2;
  std::filesystem::copy_file(DriverCapture(kind == "driver-lz4").path, path,
                             std::filesystem::copy_options::overwrite_existing);
  return 0;
}

int RoadPasses(const std::string& mode, const std::string& path, int passes) {
  rt::ReturnLargeBlocksToTheSystem();  // as the agent does at start-up
  digest::SetMaxDigestLen(kAgentMaxDigestLength);
  cassa::Settings settings;
  settings.CaptureQueryFulltext = true;
  const sniffer::CapSyncMode m = mode == "async"  ? sniffer::CapSyncMode::kAsync
                                 : mode == "auto" ? sniffer::CapSyncMode::kAuto
                                                  : sniffer::CapSyncMode::kSync;
  const int64_t packets = testsupport::BarePcapLoop(path);
  const double bare = testsupport::BarePcapCpuSeconds(path);
  for (int i = 0; i < passes; ++i) {
    const RoadResult r = RunRoad(path, kBinding, m, kAgentAsyncWorkers, settings, AllocationCounter());
    std::printf("packets=%lld events=%llu cpu_s=%.3f cpu_us_per_packet=%.3f bare_cpu_us_per_packet=%.3f "
                "cpu_vs_bare=%.2f error=%s\n",
                static_cast<long long>(packets), static_cast<unsigned long long>(r.events), r.cpu,
                r.cpu / static_cast<double>(packets) * 1e6, bare / static_cast<double>(packets) * 1e6, r.cpu / bare,
                r.error.empty() ? "-" : r.error.c_str());
    if (!r.error.empty()) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace qx::bench

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--qx-write-capture") == 0) return qx::bench::WriteCapture(argv[2], argv[3]);
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--qx-road") == 0) {
    return qx::bench::RoadPasses(argv[2], argv[3], argc == 5 ? std::max(std::atoi(argv[4]), 1) : 1);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
