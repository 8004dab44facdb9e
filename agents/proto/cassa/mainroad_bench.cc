// The main road end to end, as the agent runs it: libpcap reading a capture
// file, the connection sniffer, the Cassandra decoder with digests, the
// query-event queue, the fan-out and the metrics task (the real consumers),
// beside the bare libpcap loop over the same file in the same run, and beside
// Wireshark's CQL dissector (tshark, when installed) over the same file.
//
// Besides packets and events per second it reports what the road costs per
// event: CPU seconds, heap allocations (every malloc of the process while the
// road runs is counted) and context switches (getrusage). Memory bounds are
// measured in fresh processes (this program started again in a child mode),
// so that nothing else of the benchmark process is in the peak:
//  - 8,000 and 100,000 open connections with pending requests;
//  - 10,000 short connections in the sync and async capture modes;
//  - 100 connections that each send one LZ4 QUERY of 62 KB that expands to
//    15 MiB and is never answered, in the sync and async modes;
//  - 400 connections that each hold most of a 1.9 MB frame, in the sync and
//    async modes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/cassa/cql_connection_state.h"
#include "agents/proto/cassa/cql_counters.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "core/digest/digest.h"
#include "core/runtime/memory.h"
#include "core/runtime/task.h"
#include "tests/bench/road_run.h"
#include "tests/road/decoder_run.h"
#include "tests/road/pipeline_run.h"
#include "tests/support/bare_pcap.h"
#include "tests/support/bare_pcap_bench.h"
#include "tests/support/cql_frames.h"
#include "tests/support/open_connections.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_writer.h"

// ---- every malloc of the process is counted ----------------------------------------------

namespace {
std::atomic<uint64_t> gMallocs{0};
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  gMallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t s) {
  gMallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, s);
}
void* realloc(void* p, size_t n) {
  gMallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}

namespace qx::cassa {
namespace {

namespace cql = testsupport::cql;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- captures --------------------------------------------------------------------------------

// cqltrace-v3-load.pcap repeated until the copy holds at least minPackets
// packets, each copy shifted in time behind the previous one by the
// capture's span plus one second. Made once per process.
const std::string& RepeatedLoadCapture(int64_t minPackets) {
  static std::map<int64_t, std::unique_ptr<testsupport::PcapWriter>> made;
  auto& w = made[minPackets];
  if (w != nullptr) return w->path();
  struct Rec {
    int64_t us;
    uint32_t len;
    std::vector<uint8_t> data;
  };
  std::vector<Rec> recs;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(testsupport::Testdata("cqltrace-v3-load.pcap").c_str(), errbuf);
  if (p == nullptr) throw std::runtime_error(errbuf);
  const int dlt = pcap_datalink(p);
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(p, &h, &data) == 1) {
    recs.push_back(Rec{int64_t{h->ts.tv_sec} * 1000000 + h->ts.tv_usec, h->len,
                       std::vector<uint8_t>(data, data + h->caplen)});
  }
  pcap_close(p);
  const int64_t span = recs.back().us - recs.front().us + 1000000;
  w = std::make_unique<testsupport::PcapWriter>(dlt);
  for (int64_t rep = 0; static_cast<int64_t>(w->frames()) < minPackets; ++rep) {
    for (const Rec& r : recs) w->AddFrame(r.data, r.us + rep * span, r.len);
  }
  w->Finish();
  return w->path();
}

using testsupport::OpenConnectionsCapture;

// Short connections one after the other: handshake, one QUERY and its Rows
// result in two segments, then both FINs, or (open) nothing more: the
// connection is still open when the capture ends.
std::string ShortConnectionsCapture(testsupport::PcapWriter& w, int conns, bool open) {
  for (int i = 0; i < conns; ++i) {
    testsupport::TcpConversation c("10.1." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250),
                                   static_cast<uint16_t>(20000 + i % 40000), "127.0.0.1", 9042);
    c.now += int64_t{i} * 1000;
    w.Add(c.Handshake());
    w.Add(c.Request(cql::Request(cql::Opcode::QUERY, 1, cql::QueryBody("SELECT * FROM ks.t WHERE id = " +
                                                                        std::to_string(i)))));
    const cql::Bytes rows = cql::Response(cql::Opcode::RESULT, 1, cql::RowsBody(3));
    w.Add(c.Response(std::span<const uint8_t>(rows.data(), 20)));
    w.Add(c.Response(std::span<const uint8_t>(rows.data() + 20, rows.size() - 20)));
    if (open) continue;
    w.Add(c.ClientFin());
    w.Add(c.ServerFin());
  }
  return w.Finish();
}

// Connections that each send one LZ4 QUERY whose body expands to 15 MiB (a
// long text of one repeated letter) in one segment, as on a loopback link,
// and never get an answer.
std::string HostileLz4Capture(testsupport::PcapWriter& w, int conns) {
  std::string text(15 << 20, 'a');
  text.replace(0, 7, "SELECT ");
  const cql::Bytes body = cql::Lz4Body(cql::QueryBody(text));
  const cql::Bytes frame = cql::Request(cql::Opcode::QUERY, 1, body, 0x01);
  for (int i = 0; i < conns; ++i) {
    testsupport::TcpConversation c("10.2.0." + std::to_string(1 + i), static_cast<uint16_t>(30000 + i), "127.0.0.1",
                                   9042);
    c.now += int64_t{i} * 100000;
    w.Add(c.Handshake());
    w.Add(c.Request(frame));
  }
  return w.Finish();
}

// Connections that each send most of a 1.9 MB QUERY frame in 64 KB segments
// (as on a loopback link), one connection after the other, and never the
// rest: every one of them holds an incomplete frame until the capture ends.
// One ordinary QUERY is answered after them.
std::string IncompleteFramesCapture(testsupport::PcapWriter& w, int conns) {
  const cql::Bytes frame =
      cql::Request(cql::Opcode::QUERY, 1, cql::QueryBody("SELECT " + std::string(1900000, 'a')));
  constexpr size_t kSeg = 65000;
  for (int i = 0; i < conns; ++i) {
    testsupport::TcpConversation c("10.3." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250),
                                   static_cast<uint16_t>(30000 + i), "127.0.0.1", 9042);
    c.now += int64_t{i} * 10000;
    c.step = 10;
    w.Add(c.Handshake());
    for (size_t off = 0; off + kSeg < frame.size(); off += kSeg) {
      w.Add(c.Request(std::span<const uint8_t>(frame.data() + off, kSeg)));
    }
  }
  testsupport::TcpConversation ok("10.3.255.1", 40000, "127.0.0.1", 9042);
  ok.now += int64_t{conns} * 10000;
  w.Add(ok.Handshake());
  w.Add(ok.Request(cql::Request(cql::Opcode::QUERY, 2, cql::QueryBody("SELECT v FROM t WHERE k = 1"))));
  w.Add(ok.Response(cql::Response(cql::Opcode::RESULT, 2, cql::RowsBody(3))));
  return w.Finish();
}

// ---- the road --------------------------------------------------------------------------------

// The road as the run loop wires it, with every malloc of the process counted.
bench::RoadResult RunRoad(const std::string& path, const std::string& binding, sniffer::CapSyncMode mode,
                          const Settings& settings) {
  return bench::RunRoad(path, binding, mode, bench::kAgentAsyncWorkers, settings, [] { return gMallocs.load(); });
}

constexpr int64_t kBigCapturePackets = 500000;
// The agent's default max-digest-length.
constexpr int64_t kAgentMaxDigestLength = 2048;

void MainRoad(benchmark::State& state, bool captureText, sniffer::CapSyncMode mode = sniffer::CapSyncMode::kSync) {
  const std::string& path = RepeatedLoadCapture(kBigCapturePackets);
  const int64_t packets = testsupport::BarePcapLoop(path);
  Settings settings;
  settings.CaptureQueryFulltext = captureText;
  digest::SetMaxDigestLen(kAgentMaxDigestLength);
  double road = 0, bare = 0, cpu = 0;
  uint64_t events = 0, mallocs = 0, csw = 0;
  for (auto _ : state) {
    bare += testsupport::PausedBarePcapSeconds(state, path);
    bench::RoadResult r = RunRoad(path, harness::kCqltraceBinding, mode, settings);
    if (!r.error.empty()) {
      state.SkipWithError(("the road lost events or failed: " + r.error).c_str());
      return;
    }
    road += r.wall;
    cpu += r.cpu;
    events += r.events;
    mallocs += r.mallocs;
    csw += r.csw;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["packets"] = static_cast<double>(packets);
  state.counters["packets/s"] = static_cast<double>(packets) * runs / road;
  state.counters["events/s"] = static_cast<double>(events) / road;
  state.counters["bare_packets/s"] = static_cast<double>(packets) * runs / bare;
  state.counters["road_vs_bare"] = bare / road;
  state.counters["cpu_s"] = cpu / runs;
  state.counters["allocs/event"] = static_cast<double>(mallocs) / static_cast<double>(events);
  state.counters["events/ctxsw"] = static_cast<double>(events) / static_cast<double>(std::max<uint64_t>(csw, 1));
}
// Two seconds of passes each (a pass is about a quarter of a second), so
// that one disturbed pass on a shared machine weighs little.
void BM_MainRoadSync(benchmark::State& state) { MainRoad(state, false); }
BENCHMARK(BM_MainRoadSync)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
void BM_MainRoadSyncWithText(benchmark::State& state) { MainRoad(state, true); }
BENCHMARK(BM_MainRoadSyncWithText)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
void BM_MainRoadAsync(benchmark::State& state) { MainRoad(state, false, sniffer::CapSyncMode::kAsync); }
BENCHMARK(BM_MainRoadAsync)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// ---- beside Wireshark's CQL dissector --------------------------------------------------------

// The server ports of a binding ("host:port,host:port,..."), each once.
std::vector<std::string> BindingPorts(const std::string& binding) {
  std::vector<std::string> ports;
  std::istringstream in(binding);
  for (std::string hostPort; std::getline(in, hostPort, ',');) {
    const std::string port = hostPort.substr(hostPort.rfind(':') + 1);
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

struct TsharkResult {
  std::string error;
  double wall = 0, cpu = 0;  // cpu: user + system seconds of the tshark process
  uint64_t cqlFrames = 0;
};

// Runs tshark over the capture with every server port of the binding decoded
// as CQL, printing the opcode of each CQL frame it dissects, and counts the
// frames (a packet that holds several prints them comma-separated). Its TCP
// sequence analysis is off: the repeated capture replays the same sequence
// numbers, which tshark would otherwise take for retransmissions and leave
// undissected after the first copy.
TsharkResult RunTshark(const std::string& path, const std::string& binding) {
  TsharkResult res;
  std::vector<std::string> args = {"tshark", "-n", "-r", path, "-o", "tcp.analyze_sequence_numbers:FALSE"};
  for (const std::string& port : BindingPorts(binding)) {
    args.push_back("-d");
    args.push_back("tcp.port==" + port + ",cql");
  }
  for (const char* a : {"-Y", "cql", "-T", "fields", "-e", "cql.opcode"}) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) {
    res.error = "pipe failed";
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "tshark", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    res.error = "cannot run tshark (" + std::string(std::strerror(rc)) + "); ./dev bench installs it";
    return res;
  }
  bool lineEmpty = true;
  char buf[1 << 16];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!lineEmpty) ++res.cqlFrames;
        lineEmpty = true;
      } else if (buf[i] == ',') {
        ++res.cqlFrames;
      } else {
        lineEmpty = false;
      }
    }
  }
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  res.wall = Seconds(Clock::now() - t0);
  res.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    res.error = "tshark failed with wait status " + std::to_string(status);
  } else if (res.cqlFrames == 0) {
    res.error = "tshark dissected no CQL frame";
  }
  return res;
}

// The main road (sync mode) and tshark's CQL dissector over the same
// repeated capture in one run: the road five times, tshark once (its time
// includes its start-up, a fraction of a second). The road spreads over
// several threads and tshark runs on one, so the ratio of CPU time is
// reported beside the ratio of wall time. Only with QX_BENCH_TSHARK=1
// (./dev bench tshark): tshark alone takes minutes on a slow machine.
void BM_MainRoadVsTshark(benchmark::State& state) {
  if (std::getenv("QX_BENCH_TSHARK") == nullptr) {
    state.SkipWithError("not run; ./dev bench tshark runs it");
    return;
  }
  const std::string& path = RepeatedLoadCapture(kBigCapturePackets);
  const int64_t packets = testsupport::BarePcapLoop(path);
  Settings settings;
  digest::SetMaxDigestLen(kAgentMaxDigestLength);
  constexpr int kRoadRuns = 5;
  double road = 0, shark = 0, roadCpu = 0, sharkCpu = 0;
  uint64_t events = 0, frames = 0;
  int roadRuns = 0, sharkRuns = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRoadRuns; ++i) {
      bench::RoadResult r = RunRoad(path, harness::kCqltraceBinding, sniffer::CapSyncMode::kSync, settings);
      if (!r.error.empty()) {
        state.SkipWithError(("the road lost events or failed: " + r.error).c_str());
        return;
      }
      road += r.wall;
      roadCpu += r.cpu;
      events += r.events;
      ++roadRuns;
    }
    TsharkResult t = RunTshark(path, harness::kCqltraceBinding);
    if (!t.error.empty()) {
      state.SkipWithError(t.error.c_str());
      return;
    }
    shark += t.wall;
    sharkCpu += t.cpu;
    frames += t.cqlFrames;
    ++sharkRuns;
  }
  const double p = static_cast<double>(packets);
  state.counters["packets"] = p;
  state.counters["packets/s"] = p * roadRuns / road;
  state.counters["events/s"] = static_cast<double>(events) / road;
  state.counters["events"] = static_cast<double>(events) / roadRuns;
  state.counters["tshark_s"] = shark / sharkRuns;
  state.counters["tshark_packets/s"] = p * sharkRuns / shark;
  state.counters["tshark_cql_frames"] = static_cast<double>(frames) / sharkRuns;
  state.counters["tshark_cql_frames/s"] = static_cast<double>(frames) / shark;
  state.counters["road_vs_tshark"] = (shark / sharkRuns) / (road / roadRuns);
  state.counters["cpu_s"] = roadCpu / roadRuns;
  state.counters["tshark_cpu_s"] = sharkCpu / sharkRuns;
  state.counters["road_vs_tshark_cpu"] = (sharkCpu / sharkRuns) / (roadCpu / roadRuns);
}
BENCHMARK(BM_MainRoadVsTshark)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- memory and the asynchronous modes, in fresh processes ----------------------------------

const char* kChildFlag = "--qx-mainroad-child";

// A figure in kB from /proc/self/status. The peak is VmHWM, not getrusage's
// ru_maxrss: a child started with posix_spawn (vfork) carries the parent's
// peak in ru_maxrss across the exec.
long StatusKb(const std::string& key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

// The child: runs the road over a capture and prints its figures. Arguments:
// the capture, the mode (sync, async, auto), text or notext, and optionally
// the binding (default 127.0.0.1:9042). Also useful by hand, for example
// under valgrind --tool=callgrind.
int ChildMain(int argc, char** argv) {
  if (argc < 4) return 2;
  rt::ReturnLargeBlocksToTheSystem();  // as the agent does at start-up
  digest::SetMaxDigestLen(kAgentMaxDigestLength);
  const std::string path = argv[1];
  const std::string mode = argv[2];
  const bool text = std::string(argv[3]) == "text";
  const std::string binding = argc > 4 ? argv[4] : "127.0.0.1:9042";
  std::atomic<bool> done{false};
  std::atomic<int> peakThreads{0};
  std::thread watcher([&] {
    while (!done.load()) {
      std::ifstream f("/proc/self/stat");
      std::string line;
      std::getline(f, line);
      // Field 20 (num_threads) counts from after the command's closing parenthesis.
      std::istringstream in(line.substr(line.rfind(')') + 2));
      std::string field;
      for (int i = 3; i <= 20 && in >> field; ++i) {
      }
      int n = std::atoi(field.c_str());
      if (n > peakThreads.load()) peakThreads.store(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Settings settings;
  settings.CaptureQueryFulltext = text;
  sniffer::CapSyncMode m = mode == "async" ? sniffer::CapSyncMode::kAsync
                           : mode == "auto" ? sniffer::CapSyncMode::kAuto
                                            : sniffer::CapSyncMode::kSync;
  const long startKb = StatusKb("VmRSS:");
  bench::RoadResult r = RunRoad(path, binding, m, settings);
  done.store(true);
  watcher.join();
  std::printf("wall=%f cpu=%f maxrss_kb=%ld startrss_kb=%ld events=%llu threads=%d error=%s\n", r.wall, r.cpu,
              StatusKb("VmHWM:"), startKb, static_cast<unsigned long long>(r.events), peakThreads.load(),
              r.error.empty() ? "-" : "yes");
  return 0;
}

struct ChildResult {
  double wall = 0, cpu = 0, maxrssMb = 0, startRssMb = 0, events = 0, threads = 0;
  bool ok = false;
};

ChildResult RunChild(const std::string& path, const std::string& mode, bool text = false) {
  ChildResult res;
  int fds[2];
  if (pipe(fds) != 0) return res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string self = "/proc/self/exe";
  std::vector<std::string> args = {self, kChildFlag, path, mode, text ? "text" : "notext"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return res;
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const size_t at = out.rfind("wall=");
  if (at == std::string::npos) return res;
  long rss = 0, startRss = 0;
  unsigned long long events = 0;
  int threads = 0;
  char err[16] = {};
  if (std::sscanf(out.c_str() + at, "wall=%lf cpu=%lf maxrss_kb=%ld startrss_kb=%ld events=%llu threads=%d error=%15s",
                  &res.wall, &res.cpu, &rss, &startRss, &events, &threads, err) == 7 &&
      rss > 0 && startRss > 0) {
    res.maxrssMb = static_cast<double>(rss) / 1024.0;
    res.startRssMb = static_cast<double>(startRss) / 1024.0;
    res.events = static_cast<double>(events);
    res.threads = threads;
    res.ok = std::string(err) == "-" && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return res;
}

void Report(benchmark::State& state, const ChildResult& r) {
  if (!r.ok) {
    state.SkipWithError("the child run failed");
    return;
  }
  state.counters["wall_s"] = r.wall;
  state.counters["cpu_s"] = r.cpu;
  state.counters["peak_rss_MiB"] = r.maxrssMb;
  state.counters["start_rss_MiB"] = r.startRssMb;
  state.counters["events"] = r.events;
  state.counters["peak_threads"] = r.threads;
}

// 8,000 open connections through the whole road; the child's peak RSS.
void BM_PeakRss8000Connections(benchmark::State& state) {
  testsupport::PcapWriter w;
  const std::string path = OpenConnectionsCapture(w, 8000);
  for (auto _ : state) Report(state, RunChild(path, "sync"));
}
BENCHMARK(BM_PeakRss8000Connections)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 100,000 open connections, more than the connection table holds (max-conn
// 8,000), in the sync and the async capture mode: the child's peak RSS and
// its CPU per connection.
void BM_PeakRss100000Connections(benchmark::State& state) {
  static testsupport::PcapWriter w;
  static const std::string path = OpenConnectionsCapture(w, 100000);
  const char* mode = state.range(0) == 0 ? "sync" : "async";
  state.SetLabel(mode);
  for (auto _ : state) {
    const ChildResult r = RunChild(path, mode);
    Report(state, r);
    if (r.ok) state.counters["cpu_us_per_connection"] = r.cpu / 100000 * 1e6;
  }
}
BENCHMARK(BM_PeakRss100000Connections)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 10,000 short connections in the sync and the async capture mode, ended by
// FINs (closed) or still open at the end of the capture (open).
void BM_ShortConnections(benchmark::State& state) {
  static testsupport::PcapWriter closedW, openW;
  static const std::string closed = ShortConnectionsCapture(closedW, 10000, false);
  static const std::string open = ShortConnectionsCapture(openW, 10000, true);
  const char* mode = state.range(0) == 0 ? "sync" : "async";
  state.SetLabel(std::string(mode) + (state.range(1) == 0 ? " closed" : " open"));
  for (auto _ : state) Report(state, RunChild(state.range(1) == 0 ? closed : open, mode));
}
BENCHMARK(BM_ShortConnections)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// 100 connections that each send one 62 KB LZ4 QUERY expanding to 15 MiB
// and never answered, in the sync and the async capture mode.
void BM_HostileLz4Requests(benchmark::State& state) {
  static testsupport::PcapWriter w;
  static const std::string path = HostileLz4Capture(w, 100);
  const char* mode = state.range(0) == 0 ? "sync" : "async";
  state.SetLabel(mode);
  for (auto _ : state) Report(state, RunChild(path, mode, true));
}
BENCHMARK(BM_HostileLz4Requests)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// 400 connections that each hold most of a 1.9 MB frame (760 MB together),
// in the sync and the async capture mode: what the stored segments may hold
// is bounded by the process's budget.
void BM_IncompleteFrames(benchmark::State& state) {
  static testsupport::PcapWriter w;
  static const std::string path = IncompleteFramesCapture(w, 400);
  const char* mode = state.range(0) == 0 ? "sync" : "async";
  state.SetLabel(mode);
  for (auto _ : state) Report(state, RunChild(path, mode));
}
BENCHMARK(BM_IncompleteFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace qx::cassa

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], qx::cassa::kChildFlag) == 0) return qx::cassa::ChildMain(argc - 1, argv + 1);
  // --qx-write-capture KIND PATH: writes one of the synthetic captures
  // (load500k, open8000, open100000, short-closed, short-open, lz4, incomplete400) to PATH, to run the child mode
  // over it by hand (for example under valgrind).
  if (argc == 4 && std::strcmp(argv[1], "--qx-write-capture") == 0) {
    qx::testsupport::PcapWriter w;
    const std::string kind = argv[2];
    const std::string made = kind == "load500k"       ? qx::cassa::RepeatedLoadCapture(qx::cassa::kBigCapturePackets)
                             : kind == "open8000"     ? qx::testsupport::OpenConnectionsCapture(w, 8000)
                             : kind == "open100000"   ? qx::testsupport::OpenConnectionsCapture(w, 100000)
                             : kind == "short-closed" ? qx::cassa::ShortConnectionsCapture(w, 10000, false)
                             : kind == "short-open"   ? qx::cassa::ShortConnectionsCapture(w, 10000, true)
                             : kind == "lz4"          ? qx::cassa::HostileLz4Capture(w, 100)
                             : kind == "incomplete400" ? qx::cassa::IncompleteFramesCapture(w, 400)
                                                      : std::string();
    if (made.empty()) return 2;
    std::filesystem::copy_file(made, argv[3], std::filesystem::copy_options::overwrite_existing);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
