// Live capture at rising packet rates: the driver traffic of bench_road is
// replayed through a packet socket into one end of a veth pair, in a network
// namespace of this program's own, and captured on the other end, for one
// second per rate, by each of:
//  - BM_LiveAgent/<competition>/<packets/s>: the shipped agent with its
//    defaults, which runs with local stand-ins of its peers and reports
//    libpcap's counters to the aggregator every second; the packets the
//    kernel dropped for it are the change of its packets_dropped figure, the
//    packets its capture socket got that of packets_received (drops
//    included);
//  - BM_LiveTcpdump/<competition>/<packets/s>: `tcpdump -w /dev/null` with
//    the agent's buffer (capture-buflen, 8 MiB), snap length and filter,
//    which prints the same two counts when it stops;
//  - BM_LiveReference/...: as BM_LiveAgent, for another build of the agent
//    named by QX_BENCH_REFERENCE_AGENT (an earlier design, say), only when
//    that is set.
// Only the capture measured runs: an agent that is not measured is stopped
// (SIGSTOP) meanwhile, and given a second to catch up when it goes on.
//
// BM_LiveBeside/<setting>/<packets/s> (and BM_LiveBesideReference for the
// reference build) measures the agent and tcpdump in each repetition three
// times: the agent alone, tcpdump alone, and both capturing at once, as on a
// database host where both would run. Per repetition it reports the drops of
// each, the CPU per packet taken in of each (every thread of the process;
// the agent's net of what it costs idle, measured for 2 s when it starts),
// and the ratio of the agent's CPU per packet to tcpdump's, so that the
// median of the per-repetition ratios can be read. <setting> is:
//   0 four_cpus: both captures confined to processors 0-3 (the agent started
//     there, so that it makes its lanes for four), the replay on the others;
//   1 two_cpus: the same on processors 0-1;
//   2 all_busy: nothing confined, a busy loop on every processor;
//   3 busy_connection: as four_cpus, with traffic where one connection
//     carries half the packets all along (a driver's one busy connection).
//
// <competition> is what else keeps the processors busy while the replay runs
// (busy loops in this program, at the agent's priority):
//   0 quiet: nothing;
//   1 busy: a busy loop on every processor the capture may use, as on a
//     database host whose every processor is busy;
//   2 capture_cpu: one busy loop on the processor where the capturing thread
//     last ran when the replay starts (the agent's main thread, which runs
//     the capture of its one device; tcpdump's only thread).
// `sent_pps` is the rate the replay reached (busy processors slow it too).
// Frames lost before they reached any capture socket (the veth's backlog)
// show as not_received.
//
// Needs root and `unshare -n`; otherwise every case is skipped, saying why.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <re2/re2.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/os/testing/processors.h"
#include "tests/bench/road_run.h"
#include "tests/e2e/peers.h"
#include "tests/support/agent_process.h"
#include "tests/support/netns_rerun.h"
#include "tests/support/packet_replay.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_writer.h"
#include "tests/support/pipelined_traffic.h"

namespace qx::bench {
namespace {

constexpr const char* kSendDevice = "qxr0";
constexpr const char* kCaptureDevice = "qxc0";
constexpr const char* kBinding = "127.0.0.1:9042";
constexpr uint16_t kServerPort = 9042;
// The agent's defaults (capture-buflen, capture-snaplen), given to tcpdump too.
constexpr int kBufferKiB = 8192;
constexpr int kSnapLength = 65552;
constexpr int kMtu = 9000;
constexpr double kSecondsPerRate = 1.0;
constexpr int kRepetitions = 5;
constexpr int kBesideRepetitions = 3;
// Threads that send (each with two of the eight connections): one alone
// stops near a million frames a second.
constexpr int kSenderThreads = 4;
// The competition goes on this long after the last frame was sent, while the
// captures work through what their buffers hold.
constexpr auto kCompetitionAfterSend = std::chrono::milliseconds(300);
// The agent's capture filter for the binding, for tcpdump.
constexpr const char* kFilter =
    "ip proto \\tcp and ((ip dst host 127.0.0.1 and tcp dst port 9042) or (ip src host 127.0.0.1 and tcp src port "
    "9042))";

enum Competition : int64_t { kQuiet = 0, kBusy = 1, kCaptureCpu = 2 };

// Why the live benchmark cannot run here; empty when it can.
std::string gUnavailable;

// Moves this process (before it starts any thread) into a network namespace
// of its own with the veth pair; the reason when it cannot.
std::string SetUpNetwork() {
  if (std::string why = testsupport::NetnsUnavailable(); !why.empty()) return why;
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  std::string err;
  if (!testsupport::BringLoopbackUp(&err)) return "lo: " + err;
  const std::string mtu = std::to_string(kMtu);
  auto [status, out] = testsupport::Shell(std::string("ip link add ") + kSendDevice + " mtu " + mtu +
                                          " type veth peer name " + kCaptureDevice + " mtu " + mtu +
                                          " && ip link set " + kSendDevice + " up && ip link set " + kCaptureDevice +
                                          " up && ip addr add 10.99.0.2/24 dev " + kCaptureDevice);
  if (status != 0) return "cannot make a veth pair here: " + out;
  return "";
}

std::string LoadReplay(testsupport::PacketReplay& replay, const testsupport::PipelinedTrafficOptions& o) {
  testsupport::PcapWriter w;
  testsupport::WritePipelinedTraffic(w, o);
  std::string e = replay.Load(w.Finish(), kServerPort);
  if (e.empty() && replay.largestFrame() > static_cast<size_t>(kMtu) + 14) {
    e = "a frame of " + std::to_string(replay.largestFrame()) + " bytes exceeds the veth's MTU";
  }
  return e;
}

// The frames to replay: bench_road's driver traffic.
testsupport::PacketReplay& Replay(std::string* err) {
  static testsupport::PacketReplay replay;
  static std::string loadErr = LoadReplay(replay, testsupport::DriverTraffic());
  *err = loadErr;
  return replay;
}

// The same driver with one connection carrying half the packets.
testsupport::PacketReplay& BusyConnectionReplay(std::string* err) {
  static testsupport::PacketReplay replay;
  static std::string loadErr = LoadReplay(replay, testsupport::OneBusyConnectionTraffic());
  *err = loadErr;
  return replay;
}

// The fields of /proc/<pid>[/task/<tid>]/stat after the command, from field 3
// (the state) on.
std::vector<std::string> StatFields(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(line.substr(close + 2));
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

// CPU seconds a running process has used: the time its threads ran, from
// each thread's schedstat (nanoseconds), which the clock ticks of
// /proc/<pid>/stat measure only to 10 ms; those when schedstat is missing.
// Threads that ended are not in it: the agent's threads live as long as it.
double ProcessCpuTicks(pid_t pid);
double ProcessCpu(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return ProcessCpuTicks(pid);
  double ns = 0;
  bool any = false;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    double ran = 0;
    if (f >> ran) {
      ns += ran;
      any = true;
    }
  }
  closedir(d);
  return any ? ns / 1e9 : ProcessCpuTicks(pid);
}

double ProcessCpuTicks(pid_t pid) {
  const std::vector<std::string> f = StatFields("/proc/" + std::to_string(pid) + "/stat");
  if (f.size() < 13) return 0;
  // Fields 14 and 15 (utime, stime).
  return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processor a thread of a process last ran on (field 39), or -1.
int LastProcessor(pid_t pid, pid_t tid) {
  const std::vector<std::string> f =
      StatFields("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  return f.size() >= 37 ? std::atoi(f[36].c_str()) : -1;
}

// Busy loops, each on one processor, until the object goes.
class BusyLoops {
 public:
  explicit BusyLoops(const std::vector<int>& cpus) {
    for (int cpu : cpus) {
      threads_.emplace_back([this, cpu] {
        (void)os::RunThisThreadOn({cpu});
        uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spins);
      });
    }
  }
  ~BusyLoops() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The competition of a case for a capture running as process `pid`.
std::unique_ptr<BusyLoops> Compete(Competition c, pid_t pid) {
  switch (c) {
    case kBusy:
      return std::make_unique<BusyLoops>(os::ProcessorsOf(pid));
    case kCaptureCpu: {
      const int cpu = LastProcessor(pid, pid);
      return std::make_unique<BusyLoops>(cpu >= 0 ? std::vector<int>{cpu} : std::vector<int>{});
    }
    default:
      return nullptr;
  }
}

// Replays at `rate` for kSecondsPerRate under the competition of the case.
testsupport::ReplayRun SendUnder(testsupport::PacketReplay& replay, Competition c, pid_t capture, double rate) {
  std::unique_ptr<BusyLoops> busy = Compete(c, capture);
  testsupport::ReplayRun run =
      replay.Send(kSendDevice, rate, static_cast<int64_t>(std::llround(rate * kSecondsPerRate)), kSenderThreads);
  std::this_thread::sleep_for(kCompetitionAfterSend);
  return run;
}

double WallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---- an agent, running through every case ---------------------------------------------------

struct PcapCounts {
  double received = 0, dropped = 0;
};

// A command line run on the processors `cpus` ("0-3"; empty: anywhere).
std::pair<std::string, std::vector<std::string>> Confined(const std::string& cpus, const std::string& binary,
                                                           std::vector<std::string> args) {
  if (cpus.empty()) return {binary, std::move(args)};
  args.insert(args.begin(), {"-c", cpus, binary});
  return {"/usr/bin/taskset", std::move(args)};
}

class LiveAgent {
 public:
  explicit LiveAgent(std::string binary, std::string cpus = "") : binary_(std::move(binary)), cpus_(std::move(cpus)) {}

  // Starts the agent on the capture end (on the processors `cpus` when
  // given: it sees only those and makes its lanes for them); empty when it
  // captures.
  std::string Start() {
    std::vector<std::string> args = peers_.AgentArgs();
    args.push_back(std::string("--capture-device=") + kCaptureDevice);
    args.push_back(std::string("--binding=") + kBinding);
    auto [binary, argv] = Confined(cpus_, binary_, std::move(args));
    agent_ = std::make_unique<testsupport::AgentChild>(binary, argv, std::vector<std::string>{"TZ=UTC"});
    if (!agent_->WaitErr("Applying filter", std::chrono::seconds(30))) {
      return "the agent did not start capturing: " + agent_->Wait().LastErrLine();
    }
    // Its first figures, and with them the names they go by.
    std::string err;
    Settled(0, &err);
    if (!err.empty()) return err;
    // What it costs without traffic (its ticks, timers and reports), to
    // take off the CPU of a measurement.
    const double cpu0 = Cpu(), t0 = WallSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idlePerSecond_ = (Cpu() - cpu0) / (WallSeconds() - t0);
    return "";
  }

  // CPU seconds a second when no traffic comes.
  double IdlePerSecond() const { return idlePerSecond_; }

  // The agent's libpcap counters as it reported them at its first tick
  // whose timestamp is at least `after` (Unix seconds).
  PcapCounts Settled(double after, std::string* err) {
    const std::string base = std::string("libpcap.") + kCaptureDevice;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      const std::vector<telemetry::Observation> points = peers_.aggregator().Points();
      PcapCounts c;
      bool fresh = false;
      for (const auto& p : points) {
        if (p.Name == base + ".packets_received.tput") {
          fresh |= p.Timestamp >= after;
          c.received = std::max(c.received, p.Value);
        } else if (p.Name == base + ".packets_dropped.tput") {
          c.dropped = std::max(c.dropped, p.Value);
        }
      }
      if (fresh) return c;
      if (agent_->Ended()) {
        *err = "the agent ended: " + agent_->Wait().LastErrLine();
        return c;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        *err = "the agent reported no libpcap figures for " + base + " within 15 s";
        return c;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Stopped while another capture is measured; going on, it works through
  // what its buffers took meanwhile before its figures are read.
  void Pause() {
    if (!paused_ && agent_ != nullptr && agent_->Signal(SIGSTOP)) paused_ = true;
  }
  void Resume() {
    if (paused_ && agent_->Signal(SIGCONT)) paused_ = false;
  }
  bool paused() const { return paused_; }

  pid_t pid() const { return agent_->pid(); }
  double Cpu() const { return ProcessCpu(agent_->pid()); }

  void Stop() {
    Resume();
    if (agent_ != nullptr && agent_->Signal(SIGTERM)) agent_->WaitEnded(std::chrono::seconds(20));
  }

 private:
  std::string binary_;
  std::string cpus_;
  e2e::Peers peers_{9, "qx-bench-live"};
  std::unique_ptr<testsupport::AgentChild> agent_;
  bool paused_ = false;
  double idlePerSecond_ = 0;
};

// The agents of the run: this build's, and the reference build's when named.
std::unique_ptr<LiveAgent> gAgents[2];
// Those of BM_LiveBeside, by build and processors.
std::map<std::pair<int, std::string>, std::unique_ptr<LiveAgent>> gConfinedAgents;

// Every agent but `keep` (none: every agent) stops taking processor time.
void PauseAgentsBut(const LiveAgent* keep) {
  for (auto& a : gAgents) {
    if (a != nullptr && a.get() != keep) a->Pause();
  }
  for (auto& [key, a] : gConfinedAgents) {
    if (a.get() != keep) a->Pause();
  }
}

void SetRunCounters(benchmark::State& state, const testsupport::ReplayRun& run, double received, double dropped) {
  const double sent = static_cast<double>(run.sent);
  state.counters["rate"] = static_cast<double>(state.range(1));
  state.counters["sent"] = sent;
  state.counters["sent_pps"] = run.Rate();
  state.counters["received"] = received;
  state.counters["dropped"] = dropped;
  state.counters["dropped_pct"] = received > 0 ? 100 * dropped / received : 0;
  state.counters["not_received"] = std::max(0.0, sent - received);
}

// The replay, or none when the benchmark cannot run (it is skipped then).
testsupport::PacketReplay* ReadyReplay(benchmark::State& state) {
  std::string err = gUnavailable;
  testsupport::PacketReplay* replay = err.empty() ? &Replay(&err) : nullptr;
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return nullptr;
  }
  return replay;
}

// One agent through one case: `which` 0 this build's, 1 the reference's.
void RunAgentCase(benchmark::State& state, int which, const std::string& binary) {
  testsupport::PacketReplay* replay = ReadyReplay(state);
  if (replay == nullptr) return;
  std::string err;
  std::unique_ptr<LiveAgent>& agent = gAgents[which];
  PauseAgentsBut(agent.get());
  if (agent == nullptr) {
    agent = std::make_unique<LiveAgent>(binary);
    if (std::string why = agent->Start(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  const auto competition = static_cast<Competition>(state.range(0));
  const double rate = static_cast<double>(state.range(1));
  for (auto _ : state) {
    if (agent->paused()) {
      agent->Resume();
      agent->Settled(std::ceil(WallSeconds() + 0.5), &err);
    }
    const PcapCounts before = agent->Settled(0, &err);
    const double cpu0 = agent->Cpu();
    const testsupport::ReplayRun run = SendUnder(*replay, competition, agent->pid(), rate);
    // A tick read at least a second after the last frame: the kernel's
    // counts are final by then.
    const PcapCounts after = agent->Settled(std::floor(WallSeconds()) + 2, &err);
    if (!run.error.empty() || !err.empty()) {
      state.SkipWithError((run.error.empty() ? err : run.error).c_str());
      return;
    }
    const double received = after.received - before.received, dropped = after.dropped - before.dropped;
    SetRunCounters(state, run, received, dropped);
    // Per packet it took in, not counting those the kernel dropped for it.
    if (received > dropped) state.counters["cpu_us_per_packet"] = (agent->Cpu() - cpu0) / (received - dropped) * 1e6;
  }
}

void BM_LiveAgent(benchmark::State& state) { RunAgentCase(state, 0, testsupport::AgentBinary()); }

void BM_LiveReference(benchmark::State& state, std::string binary) { RunAgentCase(state, 1, binary); }

// What tcpdump says when it stops: "N packets received by filter" and "N
// packets dropped by kernel".
bool TcpdumpCounts(const std::string& err, double* received, double* dropped) {
  long long r = 0, d = 0;
  if (!RE2::PartialMatch(err, R"((\d+) packets? received by filter)", &r) ||
      !RE2::PartialMatch(err, R"((\d+) packets? dropped by kernel)", &d)) {
    return false;
  }
  *received = static_cast<double>(r);
  *dropped = static_cast<double>(d);
  return true;
}

// tcpdump capturing on the capture end with the agent's buffer, snap length
// and filter, on the processors `cpus` when given.
class Tcpdump {
 public:
  // Empty when it listens, else why not.
  std::string Start(const std::string& cpus) {
    auto [found, where] = testsupport::Shell("command -v tcpdump");
    if (found != 0) return "tcpdump is not installed (./dev setup installs it)";
    while (!where.empty() && (where.back() == '\n' || where.back() == ' ')) where.pop_back();
    auto [binary, argv] = Confined(cpus, where,
                                   {"-i", kCaptureDevice, "-n", "-B", std::to_string(kBufferKiB), "-s",
                                    std::to_string(kSnapLength), "-w", "/dev/null", kFilter});
    child_ = std::make_unique<testsupport::AgentChild>(binary, argv, std::vector<std::string>{});
    if (!child_->WaitErr("listening on", std::chrono::seconds(20))) {
      return "tcpdump did not start: " + child_->Wait().LastErrLine();
    }
    return "";
  }
  pid_t pid() const { return child_->pid(); }
  double Cpu() const { return ProcessCpu(child_->pid()); }
  // Stops it and reads its counts; empty when it printed them.
  std::string Stop(PcapCounts* counts) {
    child_->Signal(SIGINT);
    const testsupport::AgentResult out = child_->Wait();
    if (!TcpdumpCounts(out.err, &counts->received, &counts->dropped)) {
      return "tcpdump printed no counts: " + out.LastErrLine();
    }
    return "";
  }

 private:
  std::unique_ptr<testsupport::AgentChild> child_;
};

void BM_LiveTcpdump(benchmark::State& state) {
  testsupport::PacketReplay* replay = ReadyReplay(state);
  if (replay == nullptr) return;
  PauseAgentsBut(nullptr);
  const auto competition = static_cast<Competition>(state.range(0));
  const double rate = static_cast<double>(state.range(1));
  for (auto _ : state) {
    Tcpdump tcpdump;
    if (std::string why = tcpdump.Start(""); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    const double cpu0 = tcpdump.Cpu();
    const testsupport::ReplayRun run = SendUnder(*replay, competition, tcpdump.pid(), rate);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpu = tcpdump.Cpu() - cpu0;
    PcapCounts counts;
    const std::string countErr = tcpdump.Stop(&counts);
    if (!run.error.empty() || !countErr.empty()) {
      state.SkipWithError((run.error.empty() ? countErr : run.error).c_str());
      return;
    }
    SetRunCounters(state, run, counts.received, counts.dropped);
    if (counts.received > counts.dropped) {
      state.counters["cpu_us_per_packet"] = cpu / (counts.received - counts.dropped) * 1e6;
    }
  }
}

// ---- the agent beside tcpdump ---------------------------------------------------------------

enum Setting : int64_t { kFourCpus = 0, kTwoCpus = 1, kAllBusy = 2, kBusyConnection = 3 };

// This thread's processors for a while; threads it starts meanwhile inherit them.
class ThreadOn {
 public:
  explicit ThreadOn(const std::vector<int>& cpus) : before_(os::ProcessorsOf(0)) {
    if (!cpus.empty()) (void)os::RunThisThreadOn(cpus);
  }
  ~ThreadOn() { (void)os::RunThisThreadOn(before_); }
  ThreadOn(const ThreadOn&) = delete;
  ThreadOn& operator=(const ThreadOn&) = delete;

 private:
  std::vector<int> before_;
};

// Where a setting runs the captures and the replay.
struct Placement {
  std::string captureCpus;  // taskset's list; empty: anywhere
  std::vector<int> replayCpus;  // empty: anywhere
  bool busy = false;  // a busy loop on every processor
};

Placement PlacementOf(Setting setting) {
  Placement p;
  if (setting == kAllBusy) {
    p.busy = true;
    return p;
  }
  const std::vector<int> all = os::ProcessorsOf(0);
  const size_t n = std::min<size_t>(setting == kTwoCpus ? 2 : 4, all.size());
  p.captureCpus = std::to_string(all[0]);
  for (size_t i = 1; i < n; ++i) p.captureCpus += "," + std::to_string(all[i]);
  p.replayCpus.assign(all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
  return p;
}

// One send of the case, from the replay's processors, under its competition.
testsupport::ReplayRun SendPlaced(testsupport::PacketReplay& replay, const Placement& p, double rate) {
  std::unique_ptr<BusyLoops> busy;
  if (p.busy) busy = std::make_unique<BusyLoops>(os::ProcessorsOf(0));
  ThreadOn on(p.replayCpus);
  testsupport::ReplayRun run =
      replay.Send(kSendDevice, rate, static_cast<int64_t>(std::llround(rate * kSecondsPerRate)), kSenderThreads);
  std::this_thread::sleep_for(kCompetitionAfterSend);
  return run;
}

// What one capture did in one send: packets taken in, dropped, CPU seconds.
struct Took {
  PcapCounts counts;
  double cpu = 0;
  double DroppedPct() const { return counts.received > 0 ? 100 * counts.dropped / counts.received : 0; }
  double UsPerPacket() const {
    const double in = counts.received - counts.dropped;
    return in > 0 ? cpu / in * 1e6 : 0;
  }
};

// The agent's figures around a send: `send` runs between its two readings.
std::string AgentAround(LiveAgent& agent, const std::function<std::string()>& send, Took* took) {
  std::string err;
  if (agent.paused()) {
    agent.Resume();
    agent.Settled(std::ceil(WallSeconds() + 0.5), &err);
  }
  const PcapCounts before = agent.Settled(0, &err);
  const double cpu0 = agent.Cpu(), t0 = WallSeconds();
  if (std::string why = send(); !why.empty()) return why;
  // A tick read at least a second after the last frame: the kernel's counts
  // are final by then.
  const PcapCounts after = agent.Settled(std::floor(WallSeconds()) + 2, &err);
  // Net of what it costs idle meanwhile.
  took->cpu = std::max(0.0, agent.Cpu() - cpu0 - agent.IdlePerSecond() * (WallSeconds() - t0));
  took->counts = {after.received - before.received, after.dropped - before.dropped};
  return err;
}

// tcpdump's figures around a send.
std::string TcpdumpAround(const Placement& p, const std::function<std::string()>& send, Took* took) {
  Tcpdump tcpdump;
  if (std::string why = tcpdump.Start(p.captureCpus); !why.empty()) return why;
  const double cpu0 = tcpdump.Cpu();
  const std::string sendErr = send();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  took->cpu = tcpdump.Cpu() - cpu0;
  const std::string countErr = tcpdump.Stop(&took->counts);
  return sendErr.empty() ? countErr : sendErr;
}

void SetTook(benchmark::State& state, const std::string& suffix, const Took& agent, const Took& tcpdump) {
  state.counters["agent_dropped_pct" + suffix] = agent.DroppedPct();
  state.counters["tcpdump_dropped_pct" + suffix] = tcpdump.DroppedPct();
  state.counters["agent_us" + suffix] = agent.UsPerPacket();
  state.counters["tcpdump_us" + suffix] = tcpdump.UsPerPacket();
  if (tcpdump.UsPerPacket() > 0) state.counters["cpu_ratio" + suffix] = agent.UsPerPacket() / tcpdump.UsPerPacket();
}

// One agent (`which` 0 this build's, 1 the reference's) beside tcpdump.
void RunBesideCase(benchmark::State& state, int which, const std::string& binary) {
  std::string err = gUnavailable;
  const auto setting = static_cast<Setting>(state.range(0));
  testsupport::PacketReplay* replay = nullptr;
  if (err.empty()) replay = setting == kBusyConnection ? &BusyConnectionReplay(&err) : &Replay(&err);
  if (!err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const Placement place = PlacementOf(setting);
  std::unique_ptr<LiveAgent>& agent = gConfinedAgents[{which, place.captureCpus}];
  PauseAgentsBut(agent.get());
  if (agent == nullptr) {
    agent = std::make_unique<LiveAgent>(binary, place.captureCpus);
    if (std::string why = agent->Start(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  const double rate = static_cast<double>(state.range(1));
  for (auto _ : state) {
    double sentPps = 0;
    auto send = [&]() -> std::string {
      const testsupport::ReplayRun run = SendPlaced(*replay, place, rate);
      sentPps = run.Rate();
      return run.error;
    };
    Took agentAlone, tcpdumpAlone, agentBeside, tcpdumpBeside;
    std::string why = AgentAround(*agent, send, &agentAlone);
    if (why.empty()) {
      agent->Pause();
      why = TcpdumpAround(place, send, &tcpdumpAlone);
    }
    if (why.empty()) {
      why = AgentAround(
          *agent, [&] { return TcpdumpAround(place, send, &tcpdumpBeside); }, &agentBeside);
    }
    if (!why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.counters["rate"] = rate;
    state.counters["sent_pps"] = sentPps;
    state.counters["agent_idle_ms_per_s"] = agent->IdlePerSecond() * 1e3;
    SetTook(state, "_alone", agentAlone, tcpdumpAlone);
    SetTook(state, "", agentBeside, tcpdumpBeside);
  }
}

void BM_LiveBeside(benchmark::State& state) { RunBesideCase(state, 0, testsupport::AgentBinary()); }

void BM_LiveBesideReference(benchmark::State& state, std::string binary) { RunBesideCase(state, 1, binary); }

constexpr int64_t kRates[] = {250000, 500000, 750000, 1000000, 1500000};

void Cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"competition", "rate"});
  for (int64_t c : {kQuiet, kBusy, kCaptureCpu}) {
    for (int64_t rate : kRates) b->Args({c, rate});
  }
  WithSpread<kRepetitions>(b);
}
BENCHMARK(BM_LiveAgent)->Apply(Cases);
BENCHMARK(BM_LiveTcpdump)->Apply(Cases);

// The settings where the agent should keep up as tcpdump does: on four
// processors at both rates, on two at 1.0 M, every processor busy at 0.5 M,
// one busy connection on four processors at 1.0 M.
void BesideCases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"setting", "rate"});
  b->Args({kFourCpus, 500000})->Args({kFourCpus, 1000000})->Args({kTwoCpus, 1000000});
  b->Args({kAllBusy, 500000})->Args({kBusyConnection, 1000000});
  WithSpread<kBesideRepetitions>(b);
}
BENCHMARK(BM_LiveBeside)->Apply(BesideCases);

}  // namespace
}  // namespace qx::bench

int main(int argc, char** argv) {
  // First, while this is the only thread: everything after runs in the namespace.
  qx::bench::gUnavailable = qx::bench::SetUpNetwork();
  if (const char* ref = std::getenv("QX_BENCH_REFERENCE_AGENT"); ref != nullptr && *ref != '\0') {
    benchmark::RegisterBenchmark("BM_LiveReference", qx::bench::BM_LiveReference, std::string(ref))
        ->Apply(qx::bench::Cases);
    benchmark::RegisterBenchmark("BM_LiveBesideReference", qx::bench::BM_LiveBesideReference, std::string(ref))
        ->Apply(qx::bench::BesideCases);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& agent : qx::bench::gAgents) {
    if (agent != nullptr) agent->Stop();
  }
  for (auto& [key, agent] : qx::bench::gConfinedAgents) agent->Stop();
  return 0;
}
