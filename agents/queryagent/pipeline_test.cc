// The metrics of the real captures, made end to end: capture file, sniffer,
// Cassandra decoder, query-event queue, fan-out, metrics task, `stats`.
//
// The expected counts are the decoder's golden values (see the derivation
// in agents/proto/cassa/golden_test.cc: tshark's CQL dissector on the same
// files): QUERY, PREPARE and EXECUTE events, rows, error codes, keyspaces and
// the events without response data (exactly 1 µs, which the histogram does
// not count). The per-family counts are checked against the decoder's own
// events of the same file.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include "agents/queryagent/testing/metrics_test_util.h"
#include "tests/road/decoder_run.h"
#include "tests/road/golden_captures.h"
#include "tests/road/pipeline_run.h"
#include "tests/support/paths.h"

namespace qx::queryagent {
namespace {

using cassa::golden::BindingOf;
using Golden = cassa::golden::GoldenCapture;

// The keyspaces of a capture's events as metric name components: events
// without one count under no keyspace.
std::set<std::string> MetricKeyspaces(const Golden& g) {
  std::set<std::string> out = g.keyspaces;
  out.erase("");
  return out;
}

// Sums a counter over every batch, per point name.
std::map<std::string, double> Sum(const std::vector<telemetry::Sample>& batches) {
  std::map<std::string, double> out;
  for (const auto& b : batches) {
    for (const auto& [key, sp] : b.Points) {
      if (sp.Type == telemetry::kCounter) out[sp.Name] += sp.Value;
    }
  }
  return out;
}

// Whether name is prefix, one name component and suffix.
bool Matches(const std::string& name, const std::string& prefix, const std::string& suffix) {
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return middle.find('.') == std::string::npos;
}

// The sums of the names that are prefix, one component and suffix, by name.
std::map<std::string, double> Matching(const std::map<std::string, double>& sums, const std::string& prefix,
                                       const std::string& suffix) {
  std::map<std::string, double> out;
  for (const auto& [name, v] : sums) {
    if (Matches(name, prefix, suffix)) out[name] = v;
  }
  return out;
}

double SumMatching(const std::map<std::string, double>& sums, const std::string& prefix, const std::string& suffix) {
  double n = 0;
  for (const auto& [name, v] : Matching(sums, prefix, suffix)) n += v;
  return n;
}

class CaptureMetrics : public ::testing::TestWithParam<Golden> {};

TEST_P(CaptureMetrics, PerFamilyCountsReachStats) {
  const Golden& g = GetParam();
  const std::string path = testsupport::Testdata(g.file);
  MetricsSettings settings;
  settings.hostID = 12345;
  testutil::PipelineRun run = testutil::RunPipeline(path, BindingOf(g.file), settings);
  ASSERT_EQ(run.error, "");
  const int total = g.queries + g.prepares + g.executes;
  if (total == 0) {
    EXPECT_TRUE(run.batches.empty()) << "no batch when nothing happened";
    return;
  }
  ASSERT_EQ(run.batches.size(), 1u) << "one batch, made when the input closed";
  const telemetry::Sample& batch = run.batches[0];
  EXPECT_EQ(batch.Host, 12345u);
  const auto sums = Sum(run.batches);

  EXPECT_EQ(SumMatching(sums, "host.queries.q.", ".tput"), g.queries);
  EXPECT_EQ(SumMatching(sums, "host.queries.p.", ".tput"), g.prepares);
  EXPECT_EQ(SumMatching(sums, "host.queries.e.", ".tput"), g.executes);
  EXPECT_EQ(sums.at("host.totals.queries.tput"), total);
  EXPECT_EQ(SumMatching(sums, "host.totals.queries.latency.band_", ".count"), total - g.oneMicro);
  EXPECT_EQ(testutil::ValueOf(testutil::PointsOf(batch), "agents.qx_cassa_query.queries.tput"), total);
  if (g.rows > 0) {
    EXPECT_EQ(sums.at("host.totals.queries.affected_rows.tput"), static_cast<double>(g.rows));
  }
  int errors = 0;
  for (const auto& [code, n] : g.errors) {
    EXPECT_EQ(sums.at("host.totals.queries.errors." + code + ".tput"), n) << code;
    EXPECT_EQ(sums.at("host.totals.queries.errors.cassa." + code + ".tput"), n) << code;
    errors += n;
  }
  if (errors > 0) {
    EXPECT_EQ(sums.at("host.totals.queries.errors.tput"), errors);
  }
  std::set<std::string> keyspaces;
  for (const auto& [name, v] : Matching(sums, "host.dbs.", ".tput")) {
    keyspaces.insert(name.substr(9, name.size() - 9 - 5));
  }
  EXPECT_EQ(keyspaces, MetricKeyspaces(g));
  EXPECT_EQ(SumMatching(sums, "host.callers.", ".tput"), total) << "every event has a client host";

  // Every family of the decoder's events, with its count.
  cassa::preparedStmts().Clear();
  cassa::harness::CaptureRun ref = cassa::harness::RunCapture(path, cassa::Settings{}, BindingOf(g.file));
  ASSERT_EQ(ref.error, "");
  std::map<std::string, double> want;
  for (const auto& e : ref.events) {
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(e->QueryID()));
    want["host.queries." + e->Action().substr(0, 1) + "." + id + ".tput"] += 1;
  }
  std::map<std::string, double> got;
  for (const char* kind : {"host.queries.q.", "host.queries.p.", "host.queries.e."}) {
    got.merge(Matching(sums, kind, ".tput"));
  }
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Testdata, CaptureMetrics, ::testing::ValuesIn(cassa::golden::kGoldenCaptures),
                         cassa::golden::TestNameOf);

TEST(CaptureMetrics, SubsamplingScalesTheCapturesCounts) {
  MetricsSettings settings;
  settings.subsamplingScalingFactor = 8;
  testutil::PipelineRun run =
      testutil::RunPipeline(testsupport::Testdata("cqltrace-v3-simple.pcap"), cassa::harness::kCqltraceBinding, settings);
  ASSERT_EQ(run.error, "");
  const auto sums = Sum(run.batches);
  EXPECT_EQ(sums.at("host.totals.queries.tput"), 30 * 8);
  EXPECT_EQ(sums.at("host.totals.queries.errors.8704.tput"), 2 * 8);
  EXPECT_EQ(SumMatching(sums, "host.totals.queries.latency.band_", ".count"), 30) << "band counts are not scaled";
}

TEST(CaptureMetrics, BlockFanoutDeliversEveryEventToBothOutputs) {
  MetricsSettings settings;
  testutil::PipelineRun run = testutil::RunPipeline(testsupport::Testdata("cqltrace-v3-load.pcap"),
                                                    cassa::harness::kCqltraceBinding, settings, {.blockFanout = true});
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.sampled, 12u + 1 + 11775);
  EXPECT_EQ(run.dropped, 0u);
  EXPECT_EQ(Sum(run.batches).at("host.totals.queries.tput"), 12 + 1 + 11775);
}

}  // namespace
}  // namespace qx::queryagent
