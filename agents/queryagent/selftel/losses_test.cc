#include "agents/queryagent/selftel/losses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agents/proto/cassa/cql_counters.h"
#include "agents/proto/tcp/sniffer/sniffer_counters.h"
#include "core/telemetry/telemetry.h"
#include "tests/support/log_capture.h"

namespace qx::queryagent {
namespace {

using std::chrono::seconds;

// Counts that a test sets, read as the sets of kLossKinds.
class FakeCounts {
 public:
  void Add(std::string_view name, uint64_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    v_[std::string(name)] += n;
  }
  LossSources Sources() {
    LossSources s;
    s.capture = [this] { return Of(LossSet::kCapture); };
    s.decoder = [this] { return Of(LossSet::kDecoder); };
    s.agent = [this] { return Of(LossSet::kAgent); };
    return s;
  }

 private:
  counters::Snapshot Of(LossSet set) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<counters::Value> values;
    for (const LossKind& k : kLossKinds) {
      if (k.set == set) values.push_back({k.name, v_[std::string(k.name)]});
    }
    return counters::Snapshot(std::move(values));
  }
  std::mutex mu_;
  std::map<std::string, uint64_t> v_;
};

LossLedger::Settings LedgerSettings(rt::Clock& clock) {
  LossLedger::Settings s;
  s.clock = &clock;
  s.options = {{"max-conn", "8000"}, {"capture-buflen", "8388608"}};
  return s;
}

// The text of every WARN (or INFO) line after its headers.
std::vector<std::string> Texts(testsupport::LogCapture& logs, const std::string& level) {
  std::vector<std::string> out;
  for (std::string l : logs.Lines()) {
    const size_t at = l.find("[" + level + "] ");
    if (at == std::string::npos) continue;
    l = l.substr(at + level.size() + 3);
    if (l.rfind("pid[", 0) == 0) l = l.substr(l.find("] ") + 2);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// Each kind names a count its set keeps, under a name that can be one
// component of a metric name, and says one and many of it.
TEST(LossKinds, EveryKindIsACountOfItsSet) {
  const std::vector<std::string_view> capture = sniffer::SnifferCounters::Names();
  const std::vector<std::string_view> decoder = cassa::DecoderCounters::Names();
  std::set<std::string_view> names;
  for (const LossKind& k : kLossKinds) {
    SCOPED_TRACE(std::string(k.name));
    EXPECT_TRUE(names.insert(k.name).second) << "twice";
    EXPECT_TRUE(telemetry::IsScrubbedMetricNameComponent(k.name));
    EXPECT_FALSE(k.one.empty());
    EXPECT_FALSE(k.many.empty());
    switch (k.set) {
      case LossSet::kCapture:
        EXPECT_NE(std::find(capture.begin(), capture.end(), k.name), capture.end());
        break;
      case LossSet::kDecoder:
        EXPECT_NE(std::find(decoder.begin(), decoder.end(), k.name), decoder.end());
        break;
      case LossSet::kAgent:
        EXPECT_EQ(k.name, kMetricBatchesDropped);
        break;
    }
  }
  for (const LossKind& k : kDeviceLossKinds) {
    EXPECT_NE(k.one.find("%s"), std::string_view::npos) << k.name;
    EXPECT_NE(k.many.find("%s"), std::string_view::npos) << k.name;
  }
  // One point per kind, under the capture's process-wide base.
  EXPECT_EQ(LossPointName(kLossKinds[0]), "host.status.holes.tput");
  EXPECT_EQ(LossPointNames().back(), "host.status.metric_batches_dropped.tput");
}

// The WARN line comes at once for the first losses, then at most once a
// minute, adding up what moved meanwhile, and never while nothing moved.
TEST(LossLedger, WarnsAtMostOnceAMinuteAndOnlyWhenACountMoved) {
  struct Step {
    int at;  // seconds since the ledger was made
    std::vector<std::pair<std::string_view, uint64_t>> moves;
    std::string line;  // the WARN text, or empty for none
  };
  const std::vector<Step> steps = {
      {1, {}, ""},
      {10,
       {{"frames_lost_to_holes", 3}, {"unanswered_requests", 12}, {"connections_evicted", 2}},
       "Losses in the last 10 s: 3 frames lost to capture gaps, 12 requests reported without their response, 2 "
       "connections evicted from a full table (max-conn 8000)"},
      {20, {{"unanswered_requests", 1}}, ""},
      {69, {}, ""},
      {70, {}, "Losses in the last 60 s: 1 request reported without its response"},
      {75, {{"unanswered_requests", 4}}, ""},
      {100, {{"unanswered_requests", 1}, {kMetricBatchesDropped, 1}}, ""},
      {130, {},
       "Losses in the last 60 s: 5 requests reported without their response, 1 metric batch dropped at a full "
       "aggregator queue"},
      {500, {}, ""},
      {600, {{"corrupt_frames", 1}}, "Losses in the last 470 s: 1 frame given up as unreadable"},
  };
  testsupport::LogCapture logs(log::INFO);
  rt::ManualClock clock;
  const rt::WallTime start = clock.Now();
  FakeCounts counts;
  counts.Add("corrupt_frames", 7);  // before the ledger: never reported
  LossLedger ledger(counts.Sources(), LedgerSettings(clock));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    clock.Set(start + seconds(s.at));
    for (const auto& [name, n] : s.moves) counts.Add(name, n);
    logs.Clear();
    EXPECT_EQ(ledger.Check(clock.Now()), !s.line.empty());
    const std::vector<std::string> warned = Texts(logs, "WARN");
    EXPECT_EQ(warned, s.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{s.line});
  }
}

// The kernel's drops of every device are part of the line, named with the
// device; a device whose statistics start over (its task restarted) counts
// nothing until it passes what it had.
TEST(LossLedger, KernelDropsOfEachDeviceArePartOfTheLine) {
  testsupport::LogCapture logs(log::INFO);
  rt::ManualClock clock;
  FakeCounts counts;
  LossLedger ledger(counts.Sources(), LedgerSettings(clock));
  ledger.DeviceDrops("eth0", 40, 0);
  ledger.DeviceDrops("eth1", 0, 2);
  counts.Add("holes", 1);
  clock.Advance(seconds(5));
  ASSERT_TRUE(ledger.Check(clock.Now()));
  EXPECT_EQ(Texts(logs, "WARN"), std::vector<std::string>{
                                     "Losses in the last 5 s: 40 packets dropped by the kernel on eth0 (capture-buflen "
                                     "8388608), 2 packets dropped by the interface on eth1, 1 gap in the captured "
                                     "streams"});
  logs.Clear();
  ledger.DeviceDrops("eth0", 12, 0);  // started over
  clock.Advance(seconds(60));
  EXPECT_FALSE(ledger.Check(clock.Now()));
  ledger.DeviceDrops("eth0", 41, 0);
  EXPECT_TRUE(ledger.Check(clock.Now()));
  EXPECT_EQ(Texts(logs, "WARN"), std::vector<std::string>{"Losses in the last 60 s: 1 packet dropped by the kernel "
                                                          "on eth0 (capture-buflen 8388608)"});
  const LossReading r = ledger.Read();
  EXPECT_EQ(r.devices.at("eth0"), (std::array<uint64_t, 2>{41, 0}));
  EXPECT_EQ(r.devices.at("eth1"), (std::array<uint64_t, 2>{0, 2}));
}

// At the end the totals since the ledger was made, warned of or not, once.
TEST(LossLedger, TotalsSinceStartAreLoggedOnce) {
  for (bool any : {false, true}) {
    SCOPED_TRACE(any);
    testsupport::LogCapture logs(log::INFO);
    rt::ManualClock clock;
    FakeCounts counts;
    counts.Add("hole_bytes", 100);
    LossLedger ledger(counts.Sources(), LedgerSettings(clock));
    if (any) {
      counts.Add("hole_bytes", 1500);
      counts.Add("holes", 2);
      ledger.DeviceDrops("lo", 3, 0);
      EXPECT_TRUE(ledger.Check(clock.Now()));
      counts.Add("events_dropped", 1);
    }
    ledger.LogTotals();
    ledger.LogTotals();
    const std::string want = any ? "Losses since start: 3 packets dropped by the kernel on lo (capture-buflen "
                                   "8388608), 2 gaps in the captured streams, 1500 bytes lost in capture gaps, 1 "
                                   "query event dropped at the closed query-event queue"
                                 : "Losses since start: none";
    EXPECT_EQ(Texts(logs, "INFO"), std::vector<std::string>{want});
  }
}

// Without a reader a set reads 0; an option without a value is named alone.
TEST(LossLedger, MissingReadersAndOptionValues) {
  testsupport::LogCapture logs(log::INFO);
  rt::ManualClock clock;
  LossSources sources;
  sources.capture = [] { return counters::Snapshot({{"connections_evicted", 4}}); };
  LossLedger ledger(std::move(sources), LossLedger::Settings{.clock = &clock, .options = {}});
  LossReading r = ledger.Read();
  ASSERT_EQ(r.counts.size(), kLossKinds.size());
  for (size_t i = 0; i < kLossKinds.size(); ++i) {
    EXPECT_EQ(r.counts[i], kLossKinds[i].name == "connections_evicted" ? 4u : 0u) << kLossKinds[i].name;
  }
  ledger.LogTotals();
  EXPECT_EQ(Texts(logs, "INFO"), std::vector<std::string>{"Losses since start: none"});
}

}  // namespace
}  // namespace qx::queryagent
