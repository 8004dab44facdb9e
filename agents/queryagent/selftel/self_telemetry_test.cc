#include "agents/queryagent/selftel/self_telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "agents/queryagent/selftel/losses.h"
#include "core/telemetry/testing/telemetry_test_util.h"
#include "core/ts/ts.h"
#include "tests/support/log_capture.h"
#include "tests/support/paths.h"

namespace qx::queryagent {
namespace {

using State = SampleDigestState;
using sniffer::ConnectionState;

using telemetry::testutil::Points;
using telemetry::testutil::PointsOf;

// Runs one sampler on a thread of its own. Inputs and ticks are rendezvous
// queues, so each send returns only once the sampler has taken the value,
// and it has dealt with the value before it takes the next one: what the
// test sends before a tick is counted in that tick's batch.
class Sampler {
 public:
  explicit Sampler(std::function<void(rt::Chan<rt::WallTime>&, rt::Chan<telemetry::Sample>&)> body) {
    thread_ = std::thread([this, body = std::move(body)] {
      body(ticks_, out_);
      ended_.close();
    });
  }
  ~Sampler() {
    ticks_.close();
    if (thread_.joinable()) thread_.join();
  }
  // Sends a tick at second t and answers the batch it produced.
  telemetry::Sample Tick(ts::Ts t) {
    EXPECT_TRUE(ticks_.send(ts::Time(t)));
    std::optional<telemetry::Sample> s = out_.recv();
    EXPECT_TRUE(s.has_value());
    if (!s) return {};
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp, t);
    return *s;
  }
  // Sends a tick that produces no batch (dry-run, a skipped reading).
  void QuietTick(ts::Ts t) { EXPECT_TRUE(ticks_.send(ts::Time(t))); }
  // Whether the sampler has returned; waits for it (for real).
  bool Ended() {
    ended_.recv();
    return ended_.closed();
  }
  rt::Chan<telemetry::Sample>& Out() { return out_; }
  rt::Chan<rt::WallTime>& Ticks() { return ticks_; }

 private:
  rt::Chan<rt::WallTime> ticks_{0};
  rt::Chan<telemetry::Sample> out_{16};
  rt::Chan<rt::Unit> ended_{0};
  std::thread thread_;
};

SelfTelemetrySettings Settings(bool dryRun = false) {
  SelfTelemetrySettings s;
  s.hostID = 42;
  s.dryRun = dryRun;
  return s;
}

// ---- sample and digest states --------------------------------------------------------

const char* const kStateMetrics[] = {
    "agents.qx_cassa_query.samples_sent.tput",        "agents.qx_cassa_query.samples_failedsend.tput",
    "agents.qx_cassa_query.samples_audit.tput",       "agents.qx_cassa_query.samples_important.tput",
    "agents.qx_cassa_query.samples_ratelimited.tput", "agents.qx_cassa_query.samples_dropped.tput",
    "agents.qx_cassa_query.digests_sent.tput",        "agents.qx_cassa_query.digests_discarded.tput",
};
constexpr const char* kAvg = "agents.qx_cassa_query.digests.avg_tput";
constexpr const char* kHigh = "agents.qx_cassa_query.digests.high_rate";

TEST(TrackSamplesDigests, CountsEveryStateAndWarnsOfUnknownOnes) {
  testsupport::LogCapture logs;
  rt::ManualClock clock;
  rt::Chan<State> states(0);
  SelfTelemetrySettings settings = Settings();
  settings.clock = &clock;
  Sampler task([&](auto& ticks, auto& out) { TrackSamplesDigests(states, ticks, out, settings); });

  // A first batch before any report: every count 0, no high rate.
  Points first = PointsOf(task.Tick(1700000001));
  EXPECT_EQ(first.size(), 9u);
  for (const char* name : kStateMetrics) EXPECT_EQ(first[name], std::make_pair('d', 0.0)) << name;
  EXPECT_EQ(first[kAvg], std::make_pair('g', 0.0));

  // State v is sent v + 1 times; 9 counts nowhere.
  for (uint8_t v = 0; v < 8; ++v) {
    for (int i = 0; i <= v; ++i) ASSERT_TRUE(states.send(static_cast<State>(v)));
  }
  ASSERT_TRUE(states.send(static_cast<State>(9)));
  Points second = PointsOf(task.Tick(1700000002));
  EXPECT_EQ(second.size(), 9u);
  for (uint8_t v = 0; v < 8; ++v) EXPECT_EQ(second[kStateMetrics[v]], std::make_pair('d', v + 1.0)) << int(v);
  EXPECT_TRUE(logs.HasLine("WARN", "Unknown Sample status sent to TrackSamplesDigests 9"))
      << testing::PrintToString(logs.Lines());

  // Running counts: they never fall back.
  ASSERT_TRUE(states.send(State::kSampleSent));
  EXPECT_EQ(PointsOf(task.Tick(1700000003))[kStateMetrics[0]].second, 2.0);

  // The task ends when its input closes.
  states.close();
  EXPECT_TRUE(task.Ended());
}

// The rate of new digests: per second with reports, averaged over 90 s
// buckets, shown capped at threshold - 1 until it has lasted three buckets.
struct RateCase {
  const char* name;
  std::vector<std::vector<State>> seconds;  // the reports of each second, repeated in turn
  int buckets;                              // how many 90 s buckets to run
  std::vector<double> avg;                  // digests.avg_tput in each bucket
  int highFrom;                             // the first bucket (from 1) with digests.high_rate; 0: none
};

TEST(TrackSamplesDigests, DigestRateOverBuckets) {
  const std::vector<State> twenty(20, State::kDigestSent);
  const std::vector<State> fifteen(15, State::kDigestSent);
  const RateCase cases[] = {
      {"a steady 20 a second", {twenty}, 6, {0, 9, 9, 9, 20, 20}, 5},
      {"15 a second shows as 9 until high", {fifteen}, 5, {0, 9, 9, 9, 15}, 5},
      {"below the threshold", {std::vector<State>(5, State::kDigestSent)}, 5, {0, 5, 5, 5, 5}, 0},
      // Seconds with other reports only count as seconds: 20 and 0 average 10.
      {"other reports count their seconds", {twenty, {State::kSampleSent}}, 5, {0, 9, 9, 9, 10}, 5},
      // A second without any report does not lower the average.
      {"silent seconds do not count", {twenty, {}}, 3, {0, 9, 9}, 0},
  };
  // 1700000010 is a multiple of 90: the first report opens a bucket.
  constexpr ts::Ts kStart = 1700000010;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::ManualClock clock(ts::Time(kStart));
    rt::Chan<State> states(0);
    SelfTelemetrySettings settings = Settings();
    settings.clock = &clock;
    Sampler task([&](auto& ticks, auto& out) { TrackSamplesDigests(states, ticks, out, settings); });
    double digests = 0;
    for (int sec = 0; sec < c.buckets * 90; ++sec) {
      const ts::Ts now = kStart + static_cast<ts::Ts>(sec);
      clock.Set(ts::Time(now));
      for (State s : c.seconds[static_cast<size_t>(sec) % c.seconds.size()]) {
        ASSERT_TRUE(states.send(s));
        digests += s == State::kDigestSent ? 1 : 0;
      }
      const int bucket = sec / 90 + 1;
      Points p = PointsOf(task.Tick(now));
      ASSERT_EQ(p[kAvg], std::make_pair('g', c.avg[static_cast<size_t>(bucket - 1)])) << "second " << sec;
      const bool high = c.highFrom != 0 && bucket >= c.highFrom;
      ASSERT_EQ(p.count(kHigh), high ? 1u : 0u) << "second " << sec;
      if (high) {
        ASSERT_EQ(p[kHigh], std::make_pair('g', 1.0));
      }
      ASSERT_EQ(p[kStateMetrics[6]].second, digests);
    }
  }
}

// ---- connection events ------------------------------------------------------------

const char* const kConnectionMetrics[] = {
    "agents.qx_cassa_query.connections.open.syn.tput",   "agents.qx_cassa_query.connections.open.nosyn.tput",
    "agents.qx_cassa_query.connections.open.hint.tput",  "agents.qx_cassa_query.connections.close.fin.tput",
    "agents.qx_cassa_query.connections.close.rst.tput",  "agents.qx_cassa_query.connections.close.lru.tput",
    "agents.qx_cassa_query.connections.close.hint.tput", "agents.qx_cassa_query.connections.close.decoder.tput",
};
constexpr const char* kTracked = "agents.qx_cassa_query.connections.tracked.count";

TEST(SampleSnifferEvents, CountsEventsByKindAndTracksOpenConnections) {
  rt::Chan<ConnectionState> events(0);
  const SelfTelemetrySettings settings = Settings();
  Sampler task([&](auto& ticks, auto& out) { SampleSnifferEvents(events, ticks, out, settings); });

  struct Step {
    std::vector<uint8_t> events;  // raw event values sent before the tick
    std::vector<double> counts;   // the eight running counts at the tick
    double tracked;
  } steps[] = {
      {{}, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
      // Kind k is sent k times; 0 and 9 are ignored.
      {{1, 2, 2, 3, 3, 3, 0, 9}, {1, 2, 3, 0, 0, 0, 0, 0}, 6},
      {{4, 5, 6}, {1, 2, 3, 1, 1, 1, 0, 0}, 3},
      {{7, 8, 1}, {2, 2, 3, 1, 1, 1, 1, 1}, 2},
      // More closes than opens (connections opened before a restart): 0, not a wrap.
      {{4, 4, 5, 5, 6}, {2, 2, 3, 3, 3, 2, 1, 1}, 0},
      {{1}, {3, 2, 3, 3, 3, 2, 1, 1}, 0},
  };
  ts::Ts t = 1700000100;
  for (const auto& st : steps) {
    for (uint8_t e : st.events) ASSERT_TRUE(events.send(static_cast<ConnectionState>(e)));
    Points p = PointsOf(task.Tick(++t));
    ASSERT_EQ(p.size(), 9u);
    for (size_t i = 0; i < 8; ++i)
      EXPECT_EQ(p[kConnectionMetrics[i]], std::make_pair('d', st.counts[i])) << kConnectionMetrics[i];
    EXPECT_EQ(p[kTracked], std::make_pair('g', st.tracked)) << "tick " << t;
  }
  // The task ends when the ticker closes.
  task.Ticks().close();
  EXPECT_TRUE(task.Ended());
}

// ---- packet statistics ---------------------------------------------------------------

// A device's readings, given by the test.
struct FakeReadings {
  std::mutex mu;
  std::vector<rt::Result<std::optional<stat::Stat>>> next;  // answered in turn
  uint64_t requestBytes = 0, responseBytes = 0;

  PacketStatsSource Source() {
    PacketStatsSource src;
    src.packetStats = [this]() -> rt::Result<std::optional<stat::Stat>> {
      std::lock_guard<std::mutex> lk(mu);
      if (next.empty()) return {std::nullopt, rt::ErrEOF()};
      auto r = std::move(next.front());
      next.erase(next.begin());
      return r;
    };
    src.globalStats = [this] {
      std::lock_guard<std::mutex> lk(mu);
      return std::make_pair(requestBytes, responseBytes);
    };
    return src;
  }
  void Push(stat::Stat s) {
    std::lock_guard<std::mutex> lk(mu);
    next.emplace_back(std::move(s), rt::Error());
  }
  void PushError(const std::string& e) {
    std::lock_guard<std::mutex> lk(mu);
    next.emplace_back(std::nullopt, rt::Error::New(e));
  }
};

stat::Stat Reading(uint32_t received, uint32_t captured, uint32_t dropped, uint32_t ifDropped, uint32_t tracked,
                   std::unordered_map<std::string, uint32_t> decodeErr = {}) {
  stat::Stat s;
  s.Received = received;
  s.Captured = captured;
  s.Dropped = dropped;
  s.IfDropped = ifDropped;
  s.ConnTracked = tracked;
  s.DecodeErr = std::move(decodeErr);
  return s;
}

// The process's losses, read as a test sets them. A test that sees no batch
// waits for the ledger's readings before it moves a count.
struct FakeLosses {
  std::atomic<uint64_t> evicted{0}, unanswered{0};
  LossSources Sources() {
    LossSources s;
    s.capture = [this] { return counters::Snapshot({{"connections_evicted", evicted.load()}}); };
    s.decoder = [this] { return counters::Snapshot({{"unanswered_requests", unanswered.load()}}); };
    // A reading takes the agent's set after the others: once it is counted
    // here, the reading holds the counts above.
    s.agent = [this] {
      {
        std::lock_guard<std::mutex> lk(mu);
        ++reads;
      }
      readCv.notify_all();
      return counters::Snapshot();
    };
    return s;
  }
  // Waits (at most 30 s) until the ledger has made n readings; making it is
  // the first.
  bool WaitReads(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return readCv.wait_for(lk, std::chrono::seconds(30), [&] { return reads >= n; });
  }

 private:
  std::mutex mu;
  std::condition_variable readCv;
  int reads = 0;
};

// Every loss kind's point, 0 but for those given.
Points LossPoints(const std::map<std::string, double>& moved) {
  Points p;
  for (const LossKind& k : kLossKinds) {
    auto it = moved.find(std::string(k.name));
    p[LossPointName(k)] = {'d', it == moved.end() ? 0.0 : it->second};
  }
  return p;
}

// The first device's batch carries the host totals and, after them, the
// process's losses; the other devices' batches carry neither.
TEST(SamplePacketStats, OnlyTheFirstDeviceSendsTheHostTotalsAndTheLosses) {
  FakeReadings eth0, lo;
  eth0.requestBytes = lo.requestBytes = 1000;
  eth0.responseBytes = lo.responseBytes = 5000;
  eth0.Push(Reading(10, 9, 1, 0, 3, {{"eth", 2}}));
  lo.Push(Reading(7, 7, 0, 0, 1));
  SelfTelemetrySettings settings = Settings();
  settings.subsamplingScalingFactor = 8;
  FakeLosses counts;
  settings.losses = std::make_shared<LossLedger>(counts.Sources(), LossLedger::Settings{});
  counts.evicted = 3;
  Sampler first(
      [&](auto& ticks, auto& out) { SamplePacketStats("Eth0.100", eth0.Source(), ticks, out, true, settings); });
  Sampler second([&](auto& ticks, auto& out) { SamplePacketStats("lo", lo.Source(), ticks, out, false, settings); });

  Points want = {
      {"libpcap.eth0_100.packets_received.tput", {'d', 10}},
      {"libpcap.eth0_100.packets_captured.tput", {'d', 9}},
      {"libpcap.eth0_100.packets_dropped.tput", {'d', 1}},
      {"libpcap.eth0_100.packets_ifdropped.tput", {'d', 0}},
      {"libpcap.eth0_100.packets_decerr_eth.tput", {'d', 2}},
      {"libpcap.eth0_100.connections_tracked.count", {'g', 3}},
      {"host.status.bytes_received", {'d', 8000}},
      {"host.status.bytes_sent", {'d', 40000}},
  };
  want.merge(LossPoints({{"connections_evicted", 3}}));
  EXPECT_EQ(PointsOf(first.Tick(1700000200)), want);
  EXPECT_EQ(PointsOf(second.Tick(1700000200)), (Points{
                                                   {"libpcap.lo.packets_received.tput", {'d', 7}},
                                                   {"libpcap.lo.packets_captured.tput", {'d', 7}},
                                                   {"libpcap.lo.packets_dropped.tput", {'d', 0}},
                                                   {"libpcap.lo.packets_ifdropped.tput", {'d', 0}},
                                                   {"libpcap.lo.connections_tracked.count", {'g', 1}},
                                               }));
  // Each device's kernel drops reach the process's losses, by raw name.
  const LossReading losses = settings.losses->Read();
  EXPECT_EQ(losses.devices, (decltype(losses.devices){{"Eth0.100", {1, 0}}, {"lo", {0, 0}}}));
}

// libpcap's 32-bit counts wrap; the totals go on growing.
TEST(SamplePacketStats, TotalsKeepGrowingAcrossA32BitWrap) {
  constexpr uint32_t kTop = 0xFFFFFF00u;
  FakeReadings dev;
  dev.Push(Reading(kTop, kTop, 10, 1, 0, {{"short", kTop}}));
  dev.Push(Reading(0x100, 0x80, 20, 1, 0, {{"short", 0x10}, {"inv4", 3}}));
  // The "short" count wrapped to exactly 0: absent from the map, still counted.
  dev.Push(Reading(0x200, 0x90, 20, 2, 0, {{"inv4", 4}}));
  Sampler task([&](auto& ticks, auto& out) { SamplePacketStats("any", dev.Source(), ticks, out, false, Settings()); });

  constexpr double k32 = 4294967296.0;
  Points p1 = PointsOf(task.Tick(1700000300));
  EXPECT_EQ(p1["libpcap.any.packets_received.tput"].second, kTop);
  EXPECT_EQ(p1["libpcap.any.packets_decerr_short.tput"].second, kTop);

  Points p2 = PointsOf(task.Tick(1700000301));
  EXPECT_EQ(p2["libpcap.any.packets_received.tput"].second, k32 + 0x100);
  EXPECT_EQ(p2["libpcap.any.packets_captured.tput"].second, k32 + 0x80);
  EXPECT_EQ(p2["libpcap.any.packets_dropped.tput"].second, 20);
  EXPECT_EQ(p2["libpcap.any.packets_decerr_short.tput"].second, k32 + 0x10);
  EXPECT_EQ(p2["libpcap.any.packets_decerr_inv4.tput"].second, 3);

  Points p3 = PointsOf(task.Tick(1700000302));
  EXPECT_EQ(p3["libpcap.any.packets_received.tput"].second, k32 + 0x200);
  EXPECT_EQ(p3["libpcap.any.packets_ifdropped.tput"].second, 2);
  EXPECT_EQ(p3["libpcap.any.packets_decerr_short.tput"].second, 2 * k32);
  EXPECT_EQ(p3["libpcap.any.packets_decerr_inv4.tput"].second, 4);
}

TEST(SamplePacketStats, FailedReadingIsSkippedAndAStoppedSnifferEndsTheTask) {
  testsupport::LogCapture logs;
  FakeReadings dev;
  dev.PushError("statistics unavailable");
  dev.Push(Reading(5, 5, 0, 0, 0));
  // Then the end of data: the sniffer has stopped.
  Sampler task([&](auto& ticks, auto& out) { SamplePacketStats("any", dev.Source(), ticks, out, true, Settings()); });
  task.QuietTick(1700000400);
  EXPECT_EQ(PointsOf(task.Tick(1700000401))["libpcap.any.packets_received.tput"].second, 5);
  // The first tick was dealt with before the second was taken.
  EXPECT_TRUE(logs.HasLine("WARN", "PacketStats: statistics unavailable")) << testing::PrintToString(logs.Lines());
  task.QuietTick(1700000402);
  EXPECT_TRUE(task.Ended());
  EXPECT_EQ(task.Out().len(), 0u);
}

// A sniffer that is not (or no longer) capturing answers the end of data.
TEST(SamplePacketStats, ASnifferThatIsNotRunningEndsTheTaskAtTheFirstTick) {
  auto [sn, err] = sniffer::NewTcpDumpSniffer(testsupport::Testdata("packetbeat-v4-select.pcap"), "127.0.0.1:9042",
                                              sniffer::SnifferSettings{}, [] { return nullptr; });
  ASSERT_FALSE(err) << err.String();
  Sampler task([sn = sn](auto& ticks, auto& out) {
    SamplePacketStats("QXtestDEV", SnifferPacketStats(sn), ticks, out, true, Settings());
  });
  task.QuietTick(1700000500);
  EXPECT_TRUE(task.Ended());
  EXPECT_EQ(task.Out().len(), 0u);
}

// ---- login events --------------------------------------------------------------------

TEST(SampleLoginFailureEvents, CountsSinceTheLastTickAndSignalsItsEnd) {
  rt::Chan<LoginEvent> logins(0);
  rt::Chan<bool> done(0);
  Sampler task([&](auto& ticks, auto& out) { SampleLoginFailureEvents(logins, ticks, out, Settings(), &done); });

  const Points zeros = {
      {"host.auth.blocked.tput", {'g', 0}}, {"host.auth.failure.tput", {'g', 0}}, {"host.auth.other.tput", {'g', 0}}};
  EXPECT_EQ(PointsOf(task.Tick(1700000600)), zeros);
  for (uint8_t e : {0, 1, 1, 2, 7, 255}) ASSERT_TRUE(logins.send(static_cast<LoginEvent>(e)));
  EXPECT_EQ(PointsOf(task.Tick(1700000601)), (Points{{"host.auth.blocked.tput", {'g', 1}},
                                                     {"host.auth.failure.tput", {'g', 2}},
                                                     {"host.auth.other.tput", {'g', 3}}}));
  // Counts since the previous tick.
  EXPECT_EQ(PointsOf(task.Tick(1700000602)), zeros);

  logins.close();
  EXPECT_FALSE(done.recv().has_value());  // closed, not sent on
  EXPECT_TRUE(task.Ended());
}

// A ticker that closes first ends the batches, not the wait for the queue:
// the run loop waits on done after it has closed the login events. What was
// counted before the ticker closed goes out in a last batch; what comes after
// is taken and not sent.
TEST(SampleLoginFailureEvents, ClosedTickerStillEndsOnlyWithTheQueue) {
  rt::Chan<LoginEvent> logins(0);
  rt::Chan<bool> done(1);
  Sampler task([&](auto& ticks, auto& out) { SampleLoginFailureEvents(logins, ticks, out, Settings(), &done); });
  ASSERT_TRUE(logins.send(LoginEvent::kFailure));
  task.Ticks().close();
  std::optional<telemetry::Sample> last = task.Out().recv();  // the ticker's end is seen
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(PointsOf(*last)["host.auth.failure.tput"].second, 1);
  ASSERT_TRUE(logins.send(LoginEvent::kFailure));  // still taken
  EXPECT_FALSE(done.closed());
  logins.close();
  EXPECT_TRUE(task.Ended());
  EXPECT_TRUE(done.closed());
  EXPECT_EQ(task.Out().len(), 0u);
}

// ---- the last batch ------------------------------------------------------------------

// What a sampler counted after its last tick (all of it, for a run shorter
// than a second) goes out in one last batch when its input or its ticker
// ends, stamped with the current time; with nothing counted since the last
// tick there is no such batch.
TEST(SelfTelemetry, CountsNotYetSentGoOutInALastBatch) {
  constexpr ts::Ts kNow = 1700000900;
  struct Inputs {
    rt::Chan<State> states{0};
    rt::Chan<ConnectionState> events{0};
    rt::Chan<LoginEvent> logins{0};
  };
  enum class Kind { kStates, kEvents, kLogins };
  enum class End { kInput, kTicker };
  struct Case {
    const char* what;
    Kind kind;
    std::vector<uint8_t> beforeTick;  // values sent before a tick; none: no tick
    bool tick;
    std::vector<uint8_t> afterTick;  // values sent after it
    End end;
    Points want;  // in the last batch (among its points); empty: no last batch
  };
  const Case cases[] = {
      {"connection events of a run shorter than a second", Kind::kEvents, {}, false, {1, 1, 4}, End::kInput,
       {{kConnectionMetrics[0], {'d', 2}}, {kConnectionMetrics[3], {'d', 1}}, {kTracked, {'g', 1}}}},
      {"connection events of the last second", Kind::kEvents, {1, 1}, true, {5}, End::kInput,
       {{kConnectionMetrics[0], {'d', 2}}, {kConnectionMetrics[4], {'d', 1}}, {kTracked, {'g', 1}}}},
      {"connection events, the hub stopping first", Kind::kEvents, {}, false, {2}, End::kTicker,
       {{kConnectionMetrics[1], {'d', 1}}, {kTracked, {'g', 1}}}},
      {"connection events all sent at the last tick", Kind::kEvents, {1, 4}, true, {0, 9}, End::kInput, {}},
      {"sample states of the last second", Kind::kStates, {0}, true, {0, 6, 6}, End::kInput,
       {{kStateMetrics[0], {'d', 2}}, {kStateMetrics[6], {'d', 2}}}},
      {"sample states, the hub stopping first", Kind::kStates, {}, false, {7}, End::kTicker,
       {{kStateMetrics[7], {'d', 1}}, {kAvg, {'g', 0}}}},
      {"sample states all sent at the last tick", Kind::kStates, {3}, true, {}, End::kInput, {}},
      {"login events of the last second", Kind::kLogins, {0}, true, {1, 1, 5}, End::kInput,
       {{"host.auth.blocked.tput", {'g', 0}}, {"host.auth.failure.tput", {'g', 2}}, {"host.auth.other.tput", {'g', 1}}}},
      {"no login event since the last tick", Kind::kLogins, {1}, true, {}, End::kInput, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rt::ManualClock clock(ts::Time(kNow));
    SelfTelemetrySettings settings = Settings();
    settings.clock = &clock;
    Inputs in;
    Sampler task([&](auto& ticks, auto& out) {
      switch (c.kind) {
        case Kind::kStates: TrackSamplesDigests(in.states, ticks, out, settings); break;
        case Kind::kEvents: SampleSnifferEvents(in.events, ticks, out, settings); break;
        case Kind::kLogins: SampleLoginFailureEvents(in.logins, ticks, out, settings, nullptr); break;
      }
    });
    auto send = [&](uint8_t v) {
      switch (c.kind) {
        case Kind::kStates: return in.states.send(static_cast<State>(v));
        case Kind::kEvents: return in.events.send(static_cast<ConnectionState>(v));
        case Kind::kLogins: return in.logins.send(static_cast<LoginEvent>(v));
      }
      return false;
    };
    auto closeInput = [&] {
      in.states.close();
      in.events.close();
      in.logins.close();
    };
    for (uint8_t v : c.beforeTick) ASSERT_TRUE(send(v));
    if (c.tick) task.Tick(kNow - 1);
    for (uint8_t v : c.afterTick) ASSERT_TRUE(send(v));
    if (c.end == End::kTicker) task.Ticks().close();
    closeInput();
    ASSERT_TRUE(task.Ended());
    if (c.want.empty()) {
      EXPECT_EQ(task.Out().len(), 0u);
      continue;
    }
    ASSERT_EQ(task.Out().len(), 1u);
    const telemetry::Sample last = *task.Out().recv();
    EXPECT_EQ(last.Host, 42u);
    EXPECT_EQ(last.Timestamp, kNow);
    Points got = PointsOf(last);
    for (const auto& [name, point] : c.want) EXPECT_EQ(got[name], point) << name;
  }
}

// ---- losses ------------------------------------------------------------------------------

// Every kind is a cumulative point of every batch, also while it is 0; after
// each tick the ledger writes its WARN line when counts moved, under dry-run
// too, and also where the task sends no points (a live capture, whose first
// device's statistics carry them).
TEST(SampleLosses, EveryKindIsAPointEvenAtZeroAndMovesAreWarnedOf) {
  constexpr ts::Ts kStart = 1700000400;
  struct Mode {
    bool dryRun, sendPoints;
  };
  for (const Mode m : {Mode{false, true}, Mode{true, true}, Mode{false, false}}) {
    SCOPED_TRACE(::testing::Message() << "dry-run " << m.dryRun << ", points " << m.sendPoints);
    const bool sends = m.sendPoints && !m.dryRun;
    testsupport::LogCapture logs(log::INFO);
    rt::ManualClock clock(ts::Time(kStart));
    FakeLosses counts;
    LossLedger ledger(counts.Sources(), LossLedger::Settings{.clock = &clock, .options = {{"max-conn", "2"}}});
    SelfTelemetrySettings settings = Settings(m.dryRun);
    settings.clock = &clock;
    Sampler task([&](auto& ticks, auto& out) { SampleLosses(ledger, ticks, out, m.sendPoints, settings); });
    // The points of the tick at t (none when the task sends none), once the
    // task has read the counts for it; the check of the tick before has
    // been made once the task took this one.
    int reads = 1;
    auto tick = [&](ts::Ts t) {
      Points p;
      if (sends) {
        p = PointsOf(task.Tick(t));
      } else {
        task.QuietTick(t);
      }
      EXPECT_TRUE(counts.WaitReads(++reads));
      return p;
    };
    auto expect = [&](const Points& got, const std::map<std::string, double>& moved) {
      if (sends) {
        EXPECT_EQ(got, LossPoints(moved));
      }
    };

    expect(tick(kStart + 1), {});
    counts.evicted = 2;
    counts.unanswered = 5;
    expect(tick(kStart + 2), {{"connections_evicted", 2}, {"unanswered_requests", 5}});
    counts.unanswered = 6;
    expect(tick(kStart + 3), {{"connections_evicted", 2}, {"unanswered_requests", 6}});
    EXPECT_EQ(logs.Count("[WARN]"), 1);
    EXPECT_TRUE(logs.HasLine("WARN", "Losses in the last 2 s: 5 requests reported without their response, 2 "
                                     "connections evicted from a full table (max-conn 2)"));

    // The ticker closes: nothing moved since the last batch, so none more.
    clock.Advance(std::chrono::seconds(90));
    task.Ticks().close();
    ASSERT_TRUE(task.Ended());
    EXPECT_EQ(task.Out().len(), 0u);
    // The move of the last batch waited for its minute, which has passed.
    EXPECT_TRUE(logs.HasLine("WARN", "Losses in the last 88 s: 1 request reported without its response"));
  }
}

// What moved after the last tick goes out in a last batch, stamped with the
// current time (where the task sends points), and is checked for the WARN
// line once more.
TEST(SampleLosses, CountsOfTheLastSecondGoOutInALastBatch) {
  constexpr ts::Ts kNow = 1700000500;
  for (bool sendPoints : {true, false}) {
    SCOPED_TRACE(sendPoints);
    testsupport::LogCapture logs(log::INFO);
    rt::ManualClock clock(ts::Time(kNow));
    FakeLosses counts;
    LossLedger ledger(counts.Sources(), LossLedger::Settings{.clock = &clock, .options = {}});
    SelfTelemetrySettings settings = Settings();
    settings.clock = &clock;
    Sampler task([&](auto& ticks, auto& out) { SampleLosses(ledger, ticks, out, sendPoints, settings); });
    if (sendPoints) {
      task.Tick(kNow);
    } else {
      task.QuietTick(kNow);
    }
    ASSERT_TRUE(counts.WaitReads(2));
    counts.evicted = 1;
    clock.Advance(std::chrono::milliseconds(300));
    task.Ticks().close();
    ASSERT_TRUE(task.Ended());
    if (sendPoints) {
      ASSERT_EQ(task.Out().len(), 1u);
      const telemetry::Sample last = *task.Out().recv();
      EXPECT_EQ(last.Timestamp, kNow);
      EXPECT_EQ(PointsOf(last), LossPoints({{"connections_evicted", 1}}));
    } else {
      EXPECT_EQ(task.Out().len(), 0u);
    }
    EXPECT_TRUE(logs.HasLine("WARN", "Losses in the last 1 s: 1 connection evicted from a full table (max-conn)"));
  }
}

// ---- dry-run -------------------------------------------------------------------------

// Under dry-run every sampler serves its ticks and its inputs and sends nothing.
TEST(SelfTelemetry, DryRunBuildsBatchesWithoutSendingThem) {
  const SelfTelemetrySettings dry = Settings(true);
  rt::Chan<State> states(0);
  rt::Chan<ConnectionState> events(0);
  rt::Chan<LoginEvent> logins(0);
  FakeReadings dev;
  for (int i = 0; i < 3; ++i) dev.Push(Reading(1, 1, 0, 0, 0));
  std::vector<std::unique_ptr<Sampler>> tasks;
  tasks.push_back(std::make_unique<Sampler>([&](auto& t, auto& o) { TrackSamplesDigests(states, t, o, dry); }));
  tasks.push_back(std::make_unique<Sampler>([&](auto& t, auto& o) { SampleSnifferEvents(events, t, o, dry); }));
  tasks.push_back(
      std::make_unique<Sampler>([&](auto& t, auto& o) { SamplePacketStats("any", dev.Source(), t, o, true, dry); }));
  tasks.push_back(
      std::make_unique<Sampler>([&](auto& t, auto& o) { SampleLoginFailureEvents(logins, t, o, dry, nullptr); }));
  for (ts::Ts t = 1700000700; t < 1700000703; ++t) {
    ASSERT_TRUE(states.send(State::kDigestSent));
    ASSERT_TRUE(events.send(ConnectionState::kOpenedBySyn));
    ASSERT_TRUE(logins.send(LoginEvent::kBlocked));
    for (auto& task : tasks) task->QuietTick(t);
  }
  for (auto& task : tasks) task->Ticks().close();
  logins.close();
  for (auto& task : tasks) {
    EXPECT_TRUE(task->Ended());
    EXPECT_EQ(task->Out().len(), 0u);
  }
}

}  // namespace
}  // namespace qx::queryagent
