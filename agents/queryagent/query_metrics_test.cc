/*
 * Exercises QueryMetrics, which takes query events through Add and counts them per statement
 * family, per dimension (keyspace, user, caller, verb), per tag and in host totals. Second turns
 * the counts into a telemetry batch of named points and zeroes the entry counters it reports,
 * though the running query count is never reset. Minute then drops every entry that saw no event
 * since the last batch, so tests call Add, Second and Minute in that order to see counting,
 * emission and clean-up. Each test builds a fresh Fixture and hands its settings to the
 * constructor. The helpers flatten a sample into a map from point name to value and kind, using
 * the kinds 'c', 'd' and 'g'. The latency histogram and addSpecimens are also driven directly to
 * pin band edges, label padding and large products.
 */
#include "agents/queryagent/query_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agents/queryagent/testing/metrics_test_util.h"
#include "tests/support/log_capture.h"

namespace qx::queryagent {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testutil::FakeEvent;
using testutil::Point;
using testutil::Points;
using testutil::PointsOf;
using testutil::ValueOf;
using testutil::WithPrefix;

// A fixed start time; the batch timestamp is the whole-second count of the time passed to Second,
// so kStart + 1 s stamps 1700000001.
const rt::WallTime kStart = rt::WallTime(seconds(1700000000));

// Bundles the clock with the settings that point at it. settings.clock holds the address of this
// Fixture's own clock, so a copied Fixture would still point at the original clock; each test
// keeps its Fixture alive next to the QueryMetrics built from it.
struct Fixture {
  rt::ManualClock clock{kStart};
  MetricsSettings settings;
  Fixture() {
    // The host ID comes back unchanged as the batch's Host field.
    settings.hostID = 42;
    settings.clock = &clock;
  }
};

// The 13 band names, in order.
const char* const kBands[] = {
    "host.totals.queries.latency.band_0000000us_0000100us.count",
    "host.totals.queries.latency.band_0000100us_0000500us.count",
    "host.totals.queries.latency.band_0000500us_0001000us.count",
    "host.totals.queries.latency.band_0001000us_0005000us.count",
    "host.totals.queries.latency.band_0005000us_0010000us.count",
    "host.totals.queries.latency.band_0010000us_0020000us.count",
    "host.totals.queries.latency.band_0020000us_0040000us.count",
    "host.totals.queries.latency.band_0040000us_0080000us.count",
    "host.totals.queries.latency.band_0080000us_0160000us.count",
    "host.totals.queries.latency.band_0160000us_0320000us.count",
    "host.totals.queries.latency.band_0320000us_0640000us.count",
    "host.totals.queries.latency.band_0640000us_1000000us.count",
    "host.totals.queries.latency.band_1000000us_inf.count",
};

// The baseline event most tests edit. Action "query" names its family with the prefix "q" followed
// by the id in 16 hex digits. The origin becomes the caller "10_0_0_5" with the port dropped, and
// 100 µs falls in the first latency band.
FakeEvent SelectEvent() {
  FakeEvent e;
  e.action = "query";
  e.duration = microseconds(100);
  e.db = "ks1";
  e.user = "u";
  e.origin = "10.0.0.5:40000";
  e.verb = "select";
  e.id = 0x00ab00cd00ef0012ULL;
  return e;
}

// Pins the whole first batch. Each of the six entry bases gets a tput and a time_us counter, and
// every band counter appears with only the first at 1. Three agent-level points follow: the
// tag-rate gauge, the running query count and the truncated-digest count, the last two of kind
// 'd'.
TEST(QueryMetrics, OneEventMakesExactlyThisBatch) {
  Fixture f;
  QueryMetrics m(f.settings);
  m.Add(SelectEvent());
  auto s = m.Second(kStart + seconds(1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Timestamp, 1700000001u);
  Points want;
  for (const char* base : {"host.queries.q.00ab00cd00ef0012", "host.totals.queries", "host.dbs.ks1", "host.users.u",
                           "host.callers.10_0_0_5", "host.verbs.select"}) {
    want[std::string(base) + ".tput"] = {1, 'c'};
    want[std::string(base) + ".time_us"] = {100, 'c'};
  }
  // Every band is reported even when empty, so all 13 are listed at zero before the one holding
  // the 100 µs event is set.
  for (const char* band : kBands) want[band] = {0, 'c'};
  want[kBands[0]] = {1, 'c'};
  want["agents.qx_cassa_query.tags.avg_tput"] = {0, 'g'};
  want["agents.qx_cassa_query.queries.tput"] = {1, 'd'};
  want["host.totals.queries.digest_truncated.tput"] = {0, 'd'};
  EXPECT_EQ(PointsOf(*s), want);
  // Map keys come from the point names, and this checks that key and Name agree for every point.
  for (const auto& [key, sp] : s->Points) EXPECT_EQ(key, sp.Name);

  // The tick zeroed every entry: the next batch has no family points.
  auto next = m.Second(kStart + seconds(2));
  // A batch still comes because entries stay until Minute removes them, but their zeroed counters
  // produce no family points.
  ASSERT_TRUE(next);
  Points p = PointsOf(*next);
  EXPECT_EQ(p.size(), 16u) << "13 bands, the tag gauge and the two running totals";
  EXPECT_EQ(ValueOf(p, "agents.qx_cassa_query.queries.tput"), 1) << "running count, never reset";
  EXPECT_EQ(ValueOf(p, kBands[0]), 0);
}

// Callers are named from the host part of the origin. Brackets and the port are dropped, "::"
// collapses to one underscore, letters go to lower case, and '-' and '.' become '_'. An empty
// host, as in "[]:1" or "", gives no entry.
TEST(QueryMetrics, CallerEntriesFromOrigins) {
  struct Case {
    const char* origin;
    const char* caller;  // null: no caller entry
  };
  const Case cases[] = {
      {"[fe80::1]:9042", "fe80_1"},
      {"[]:1", nullptr},
      {"dbclient", "dbclient"},
      {"App-Host.example:1", "app_host_example"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    Fixture f;
    QueryMetrics m(f.settings);
    FakeEvent e = SelectEvent();
    e.origin = c.origin;
    m.Add(e);
    Points callers = WithPrefix(PointsOf(*m.Second(kStart)), "host.callers.");
    if (c.caller == nullptr) {
      EXPECT_TRUE(callers.empty()) << c.origin;
    } else {
      // Two points per caller entry: its tput and its time_us.
      EXPECT_EQ(callers.size(), 2u) << c.origin;
      EXPECT_EQ(ValueOf(callers, std::string("host.callers.") + c.caller + ".tput"), 1) << c.origin;
    }
  }
}

// Each band counts durations above the previous bound up to and including its own, compared in
// whole nanoseconds. So 100 µs stays in band 0 while 100 µs + 1 ns goes to band 1. Durations of 1
// µs or less land in no band, and anything past 1 s, up to Duration::max, goes to the open band
// 12.
TEST(Histogram, BandEdgesCompareWholeNanoseconds) {
  struct Case {
    rt::Duration d;
    int band;  // -1: not counted
  };
  const Case cases[] = {
      {nanoseconds(0), -1},
      {microseconds(1), -1},
      {microseconds(1) + nanoseconds(1), 0},
      {microseconds(100), 0},
      {microseconds(100) + nanoseconds(1), 1},
      {microseconds(500), 1},
      {microseconds(999) + nanoseconds(999), 2},
      {milliseconds(1), 2},
      {milliseconds(640), 10},
      {milliseconds(640) + nanoseconds(1), 11},
      {seconds(1), 11},
      {seconds(1) + nanoseconds(1), 12},
      {milliseconds(1500), 12},
      {rt::Duration::max(), 12},
  };
  for (const auto& c : cases) {
    // newLatencyHistogram yields the 13 bands whose point names kBands lists.
    histogram h = newLatencyHistogram();
    ASSERT_EQ(h.bands().size(), 13u);
    h.Inc(c.d);
    for (int i = 0; i < 13; ++i) {
      EXPECT_EQ(h.bands()[static_cast<size_t>(i)].count, i == c.band ? 1u : 0u)
          << c.d.count() << " ns, band " << i;
    }
    telemetry::Sample s;
    // AddSpecimen writes one 'c' counter per band into the sample, zero bands included.
    h.AddSpecimen(s);
    Points p = PointsOf(s);
    ASSERT_EQ(p.size(), 13u);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(p.at(kBands[i]), (Point{i == c.band ? 1.0 : 0.0, 'c'}));
    // After Reset every band reads zero again.
    h.Reset();
    for (const band& b : h.bands()) EXPECT_EQ(b.count, 0u);
  }
}

TEST(Histogram, LabelsArePaddedToTheWidestLabel) {
  // The expected names show each band named by the previous label and its own. The numeric labels
  // "0" and "5" are padded with leading zeros to the four characters of "50us", the widest label,
  // while the open band's "top" is left as it is. The prefix stays the latency prefix.
  histogram h(2, "0", "top", {band{0, microseconds(5), "5"}, band{0, microseconds(50), "50us"}});
  telemetry::Sample s;
  h.AddSpecimen(s);
  Points p = PointsOf(s);
  EXPECT_EQ(p.size(), 3u);
  EXPECT_TRUE(p.count("host.totals.queries.latency.band_0000_0005.count"));
  EXPECT_TRUE(p.count("host.totals.queries.latency.band_0005_50us.count"));
  EXPECT_TRUE(p.count("host.totals.queries.latency.band_50us_top.count"));
}

// Bounds that share a bit length, and bounds that do not ascend (the first
// band whose bound a duration does not exceed takes it).
TEST(Histogram, BandOfADurationAmongBoundsOfOneBitLength) {
  // Bounds are in nanoseconds, and a duration goes to the first band whose bound it does not
  // exceed. With bounds 9000, 3000 and 20000, a 2500 ns duration stops at band 0. A 9500 ns
  // duration exceeds 9000 and 3000 and stops at band 2.
  struct Case {
    std::vector<int64_t> boundsNs;  // before the open last band
    int64_t d;
    int band;
  };
  const Case cases[] = {
      {{5000, 6000, 7000}, 4999, 0},
      {{5000, 6000, 7000}, 5001, 1},
      {{5000, 6000, 7000}, 6001, 2},
      {{5000, 6000, 7000}, 7000, 2},
      {{5000, 6000, 7000}, 7001, 3},
      {{5000, 6000, 7000}, int64_t{1} << 62, 3},
      {{4096, 8191, 8192}, 4097, 1},
      {{4096, 8191, 8192}, 8192, 2},
      {{4096, 8191, 8192}, 8193, 3},
      {{9000, 3000, 20000}, 2500, 0},
      {{9000, 3000, 20000}, 9500, 2},
      {{9000, 3000, 20000}, 30000, 3},
  };
  for (const Case& c : cases) {
    std::vector<band> bands;
    for (int64_t b : c.boundsNs) bands.push_back(band{0, nanoseconds(b), std::to_string(b)});
    // The constructor adds an open band after the given ones, so h.bands() has four entries and
    // index 3 counts whatever exceeds every bound.
    histogram h(1, "0", "inf", bands);
    h.Inc(nanoseconds(c.d));
    for (size_t i = 0; i < h.bands().size(); ++i) {
      EXPECT_EQ(h.bands()[i].count, static_cast<int>(i) == c.band ? 1u : 0u)
          << c.d << " ns among " << c.boundsNs[0] << ", " << c.boundsNs[1] << ", " << c.boundsNs[2] << ": band " << i;
    }
  }
}

// Four events of 100 µs each. Errors count only 3 of them because "!!!" scrubs to no code.
// Warnings sum to 2 × 4 = 8, rows to 3 × 4 = 12, and slow counts only the first two. Each error is
// also counted under the host type "cassa" in the totals and in the families.
TEST(QueryMetrics, ErrorsWarningsAndFlags) {
  Fixture f;
  QueryMetrics m(f.settings);
  FakeEvent e = SelectEvent();
  e.error = "8704";
  e.warnings = 2;
  e.slow = true;
  e.rows = 3;
  m.Add(e);
  m.Add(e);
  e.error = "9472";
  e.slow = false;
  e.badIndex = true;
  e.noIndex = true;
  m.Add(e);
  // e is reused, so badIndex and noIndex stay set for this fourth event, which makes their totals
  // 2.
  e.error = "!!!";  // scrubs to nothing: no error
  m.Add(e);
  Points p = PointsOf(*m.Second(kStart));
  Points want = {
      {"host.totals.queries.tput", {4, 'c'}},
      {"host.totals.queries.time_us", {400, 'c'}},
      {"host.totals.queries.warnings.tput", {8, 'c'}},
      {"host.totals.queries.affected_rows.tput", {12, 'c'}},
      {"host.totals.queries.slow.tput", {2, 'c'}},
      {"host.totals.queries.no_good_index.tput", {2, 'c'}},
      {"host.totals.queries.no_index.tput", {2, 'c'}},
      {"host.totals.queries.errors.tput", {3, 'c'}},
      {"host.totals.queries.errors.cassa.tput", {3, 'c'}},
      {"host.totals.queries.errors.8704.tput", {2, 'c'}},
      {"host.totals.queries.errors.cassa.8704.tput", {2, 'c'}},
      {"host.totals.queries.errors.9472.tput", {1, 'c'}},
      {"host.totals.queries.errors.cassa.9472.tput", {1, 'c'}},
  };
  for (const char* band : kBands) want[band] = {0, 'c'};
  want[kBands[0]] = {4, 'c'};
  want["host.totals.queries.digest_truncated.tput"] = {0, 'd'};
  EXPECT_EQ(WithPrefix(p, "host.totals.queries."), want);
  // Dimensions carry no per-host-type copies.
  Points db = WithPrefix(p, "host.dbs.ks1.");
  EXPECT_EQ(ValueOf(db, "host.dbs.ks1.errors.tput"), 3);
  EXPECT_EQ(ValueOf(db, "host.dbs.ks1.errors.8704.tput"), 2);
  EXPECT_FALSE(ValueOf(db, "host.dbs.ks1.errors.cassa.tput"));
  EXPECT_FALSE(ValueOf(db, "host.dbs.ks1.errors.cassa.8704.tput"));
  // Family entries, unlike dimensions, carry the per-host-type copy.
  EXPECT_EQ(ValueOf(p, "host.queries.q.00ab00cd00ef0012.errors.cassa.9472.tput"), 1);
}

// Error codes that are clean already and codes that need scrubbing name the
// same points as their scrubbed forms.
TEST(QueryMetrics, ErrorCodesAreNamedByTheirScrubbedForm) {
  // The cases show how codes are scrubbed. Letters go to lower case, spaces and dots become '_',
  // leading underscores are dropped and runs of underscores shrink to one. A trailing underscore
  // and a '?' are kept, and a code of only '*' leaves nothing and counts as no error.
  struct Case {
    const char* code;
    const char* name;  // of the error point, or nullptr for none
  };
  const Case cases[] = {
      {"8704", "8704"},       {"server_error", "server_error"}, {"Server Error", "server_error"},
      {"_1", "1"},            {"a__b", "a_b"},                  {"a_", "a_"},
      {"?x", "?x"},           {"***", nullptr},                 {"x.y", "x_y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Fixture f;
    QueryMetrics m(f.settings);
    FakeEvent e = SelectEvent();
    e.error = c.code;
    m.Add(e);
    m.Add(e);
    Points errors = WithPrefix(PointsOf(*m.Second(kStart)), "host.dbs.ks1.errors.");
    if (c.name == nullptr) {
      EXPECT_TRUE(errors.empty());
    } else {
      // Each case's event is added twice, so the dimension's error total and the per-code counter
      // both read 2.
      EXPECT_EQ(errors, (Points{{"host.dbs.ks1.errors.tput", {2, 'c'}},
                                {std::string("host.dbs.ks1.errors.") + c.name + ".tput", {2, 'c'}}}));
    }
  }
}

// Raw names of one entry (callers, users, tags) count there however often
// they come, and still after the minute clean-up removed the entry and a
// later event makes it anew; a name that found a full table gets its entry
// once the clean-up makes room.
TEST(QueryMetrics, RawNamesKeepCountingInTheirEntryAcrossCleanUps) {
  // The caller table has room for two entries. The three raw variants scrub onto one caller
  // "10_0_0_5", one user "bob_smith" and one tag "app.web_1". Each variant is added twice per
  // round, so each of those reads 6.
  Fixture f;
  f.settings.maxCallers = 2;
  QueryMetrics m(f.settings);
  auto event = [](const char* origin, const char* user, digest::Tag tag) {
    FakeEvent e = SelectEvent();
    e.origin = origin;
    e.user = user;
    e.tags = {std::move(tag)};
    return e;
  };
  const FakeEvent raw[] = {
      event("10.0.0.5:1", "Bob Smith", {"App", "Web-1"}),
      event("10.0.0.5:2", "bob smith", {"app", "web 1"}),
      event("[10.0.0.5]:3", "bob_smith", {"app", "web_1"}),
  };
  const FakeEvent other = event("10.0.0.6:1", "Ann", {"App", "Web-2"});
  const FakeEvent third = event("10.0.0.7:1", "Ann", {"App", "Web-2"});  // finds the caller table full
  rt::WallTime t = kStart;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 2; ++i) {
      for (const FakeEvent& e : raw) m.Add(e);
    }
    // Round 1 leaves out the .6 event, so "ann" counts only the .7 event, and the .7 caller finds
    // a free slot.
    if (round != 1) m.Add(other);
    m.Add(third);
    Points p = PointsOf(*m.Second(t));
    EXPECT_EQ(ValueOf(p, "host.callers.10_0_0_5.tput"), 6);
    EXPECT_EQ(ValueOf(p, "host.users.bob_smith.tput"), 6);
    EXPECT_EQ(ValueOf(p, "host.queries.tagged.app.web_1.tput"), 6);
    EXPECT_EQ(ValueOf(p, "host.users.ann.tput"), round != 1 ? 2 : 1);
    EXPECT_EQ(ValueOf(p, "host.queries.tagged.app.web_2.tput"), round != 1 ? 2 : 1);
    // Every clean-up empties the tables (each batch zeroes the counts).
    // Rounds 0 and 2 fill the caller table with .5 and .6 before .7 comes;
    // round 1 has no .6, so .7 finds room.
    EXPECT_EQ(ValueOf(p, "host.callers.10_0_0_6.tput"), round != 1 ? std::optional<double>(1) : std::nullopt);
    EXPECT_EQ(ValueOf(p, "host.callers.10_0_0_7.tput"), round == 1 ? std::optional<double>(1) : std::nullopt);
    // Two callers, two users, one keyspace, one verb, two tags.
    EXPECT_EQ(m.DimensionCount(), 8u);
    t += seconds(60);
    // Second has just zeroed every counter and no event came since, so this clean-up removes all
    // entries and the next round starts with empty tables.
    m.Minute(t);
    EXPECT_EQ(m.DimensionCount(), 0u);
  }
}

// The "qxopts" tag set to "sampleexplain" makes the event count only tput, time_us and
// affected_rows in its family. Its error, warnings and slow flag add no family points, and neither
// a tag family nor the tagged totals appear.
TEST(QueryMetrics, ExplainEventCountsOnlyCountDurationAndRows) {
  Fixture f;
  QueryMetrics m(f.settings);
  FakeEvent e = SelectEvent();
  e.tags = {{"app", "web"}, {"qxopts", "sampleexplain"}};
  e.error = "8704";
  e.warnings = 5;
  e.slow = true;
  e.rows = 7;
  m.Add(e);
  Points p = PointsOf(*m.Second(kStart));
  EXPECT_EQ(WithPrefix(p, "host.queries.q."),
            (Points{{"host.queries.q.00ab00cd00ef0012.tput", {1, 'c'}},
                    {"host.queries.q.00ab00cd00ef0012.time_us", {100, 'c'}},
                    {"host.queries.q.00ab00cd00ef0012.affected_rows.tput", {7, 'c'}}}));
  EXPECT_TRUE(WithPrefix(p, "host.queries.tagged.").empty()) << "no tag family";
  EXPECT_FALSE(ValueOf(p, "host.totals.queries.tagged.tput"));
}

// A scaling factor of 4 multiplies every counter. One 250 µs event reads tput 4, time_us 4 × 250 =
// 1000 and error 4. The band counter (band 1, above 100 µs up to 500 µs) and the running count
// stay at 1.
TEST(QueryMetrics, SubsamplingScalesCountersButNotBands) {
  Fixture f;
  f.settings.subsamplingScalingFactor = 4;  // capture-subsampling 2
  QueryMetrics m(f.settings);
  FakeEvent e = SelectEvent();
  e.duration = microseconds(250);
  e.error = "8704";
  m.Add(e);
  Points p = PointsOf(*m.Second(kStart));
  EXPECT_EQ(ValueOf(p, "host.totals.queries.tput"), 4);
  EXPECT_EQ(ValueOf(p, "host.totals.queries.time_us"), 1000);
  EXPECT_EQ(ValueOf(p, "host.totals.queries.errors.8704.tput"), 4);
  EXPECT_EQ(ValueOf(p, "host.verbs.select.tput"), 4);
  EXPECT_EQ(ValueOf(p, kBands[1]), 1);
  EXPECT_EQ(ValueOf(p, "agents.qx_cassa_query.queries.tput"), 1) << "the running count is not scaled";
}

// addSpecimens emits points under the given base name and zeroes the stats it read. Error counts
// of 2^24 scaled by 256 give 2^32, which a 32-bit product would wrap to 0. The duration 3 × 10^18
// ns scaled by 256 must read back as time_us 7.68 × 10^20 / 1000 = 768 × 10^15.
TEST(AddSpecimens, ProductsAreTakenIn64Bits) {
  familyStats v;
  v.Count = 1;
  v.Duration = 3'000'000'000'000'000'000;  // the product with 256 needs more than 64 bits
  v.TotalErrors = uint64_t{1} << 24;
  v.Errors = {{"8704", uint32_t{1} << 24}};
  telemetry::Sample s;
  // The last argument is the host type, which adds the "errors.cassa." copy of each error point.
  addSpecimens("b", true, v, s, 256, "cassa");
  Points p = PointsOf(s);
  EXPECT_EQ(ValueOf(p, "b.errors.8704.tput"), 4294967296.0) << "2^24 x 256 does not wrap to 0";
  EXPECT_EQ(ValueOf(p, "b.errors.cassa.8704.tput"), 4294967296.0);
  EXPECT_EQ(ValueOf(p, "b.time_us"), 768e15);
  // Everything is zeroed; the error list is emptied.
  EXPECT_EQ(v.Count, 0u);
  EXPECT_EQ(v.Duration, 0);
  EXPECT_TRUE(v.Errors.empty());
  // Without a host type there are no per-host-type copies.
  v.TotalErrors = 1;
  v.Errors = {{"1", 1}};
  telemetry::Sample t;
  // An empty host type leaves only the error total and the per-code point. With count and duration
  // zeroed, no tput or time_us point appears either.
  addSpecimens("b", true, v, t, 1, "");
  EXPECT_EQ(PointsOf(t), (Points{{"b.errors.tput", {1, 'c'}}, {"b.errors.1.tput", {1, 'c'}}}));
}

// With no event, neither Second nor Flush returns a batch. Under dryRun a batch of the 16 fixed
// points, all zero, comes anyway.
TEST(QueryMetrics, NoBatchWhenNothingHappenedExceptUnderDryRun) {
  Fixture f;
  QueryMetrics quiet(f.settings);
  EXPECT_FALSE(quiet.Second(kStart + seconds(1)));
  EXPECT_FALSE(quiet.Flush(kStart + seconds(1)));

  f.settings.dryRun = true;
  QueryMetrics dry(f.settings);
  auto s = dry.Second(kStart + seconds(1));
  ASSERT_TRUE(s);
  Points p = PointsOf(*s);
  EXPECT_EQ(p.size(), 16u);
  for (const char* band : kBands) EXPECT_EQ(p.at(band), (Point{0, 'c'}));
  EXPECT_EQ(p.at("agents.qx_cassa_query.tags.avg_tput"), (Point{0, 'g'}));
  EXPECT_EQ(p.at("agents.qx_cassa_query.queries.tput"), (Point{0, 'd'}));
  EXPECT_EQ(p.at("host.totals.queries.digest_truncated.tput"), (Point{0, 'd'}));
}

// Entries outlive the batches that zero them until Minute runs. A clean-up with no event since the
// last batch removes all families and dimensions, after which Second has nothing to send.
TEST(QueryMetrics, MinuteCleanUpEndsTheBatchesOfAnIdleAgent) {
  Fixture f;
  QueryMetrics m(f.settings);
  m.Add(SelectEvent());
  ASSERT_TRUE(m.Second(kStart + seconds(1)));
  ASSERT_TRUE(m.Second(kStart + seconds(2))) << "families stay until the minute tick";
  EXPECT_EQ(m.FamilyCount(), 1u);
  m.Minute(kStart + seconds(60));
  EXPECT_EQ(m.FamilyCount(), 0u);
  EXPECT_EQ(m.DimensionCount(), 0u);
  EXPECT_FALSE(m.Second(kStart + seconds(61)));

  // An entry with an event since the last batch survives the clean-up.
  m.Add(SelectEvent());
  // This event came after the last batch, so the clean-up keeps its family.
  m.Minute(kStart + seconds(120));
  EXPECT_EQ(m.FamilyCount(), 1u);
}

// Events with an unknown or empty action, and blacklisted events, are dropped before anything
// counts, the running query count included. Events at or below minimumDuration, and cursor
// operations, count only their rows in the family, plus the running and truncated-digest counts.
// Their rows are held out of the totals until the next stats-worthy event, so the close event's
// totals read 10 + 1 = 11.
TEST(QueryMetrics, WhichEventsCount) {
  Fixture f;
  f.settings.minimumDuration = microseconds(50);
  QueryMetrics m(f.settings);
  FakeEvent e = SelectEvent();
  e.action = "batch";  // not a request kind the metrics know
  m.Add(e);
  e.action = "";
  m.Add(e);
  e = SelectEvent();
  e.blacklisted = true;
  m.Add(e);
  EXPECT_EQ(m.QueriesSeen(), 0u);
  EXPECT_FALSE(m.Second(kStart));

  e = SelectEvent();
  e.duration = microseconds(50);  // not above the minimum: rows only
  e.rows = 5;
  e.truncated = true;
  m.Add(e);
  // e keeps its rows and truncated flag, so both rows-only events add 5 rows and one truncated
  // digest each.
  e.duration = microseconds(60);
  e.cursor = true;  // a cursor operation is not stats-worthy either
  m.Add(e);
  Points p = PointsOf(*m.Second(kStart));
  EXPECT_EQ(ValueOf(p, "host.queries.q.00ab00cd00ef0012.affected_rows.tput"), 10);
  EXPECT_FALSE(ValueOf(p, "host.queries.q.00ab00cd00ef0012.tput"));
  EXPECT_FALSE(ValueOf(p, "host.totals.queries.affected_rows.tput")) << "totals wait for a stats-worthy event";
  EXPECT_EQ(ValueOf(p, "agents.qx_cassa_query.queries.tput"), 2);
  EXPECT_EQ(ValueOf(p, "host.totals.queries.digest_truncated.tput"), 2);
  EXPECT_EQ(ValueOf(p, kBands[0]), 0);

  e = SelectEvent();
  e.action = "close";  // counts whatever its duration and cursor flag
  e.duration = microseconds(10);
  e.cursor = true;
  e.rows = 1;
  m.Add(e);
  p = PointsOf(*m.Second(kStart));
  // A close event names its family with the prefix "c".
  EXPECT_EQ(ValueOf(p, "host.queries.c.00ab00cd00ef0012.tput"), 1);
  EXPECT_EQ(ValueOf(p, "host.totals.queries.tput"), 1);
  EXPECT_EQ(ValueOf(p, "host.totals.queries.affected_rows.tput"), 11) << "the rows kept from before";

  // At 10 µs with the cursor flag set, execute and prepare count rows only, under the prefixes "e"
  // and "p".
  e.action = "execute";
  m.Add(e);
  e.action = "prepare";
  m.Add(e);
  p = PointsOf(*m.Second(kStart));
  EXPECT_EQ(ValueOf(p, "host.queries.e.00ab00cd00ef0012.affected_rows.tput"), 1);
  EXPECT_EQ(ValueOf(p, "host.queries.p.00ab00cd00ef0012.affected_rows.tput"), 1);
}

// When switched on, query and prepare events add the byte length of their text, so the totals read
// 15 + 15 = 30 and the prepare family reads 15. Execute adds nothing, and when switched off no
// sql_bytes point appears.
TEST(QueryMetrics, TextBytesOnlyForQueriesAndPreparesWhenSwitchedOn) {
  for (bool on : {false, true}) {
    Fixture f;
    f.settings.enableSqlBytesMetrics = on;
    QueryMetrics m(f.settings);
    FakeEvent e = SelectEvent();
    e.text = "select * from t";  // 15 bytes
    for (const char* action : {"query", "prepare", "execute"}) {
      e.action = action;
      m.Add(e);
    }
    Points p = PointsOf(*m.Second(kStart));
    EXPECT_EQ(ValueOf(p, "host.totals.queries.sql_bytes"), on ? std::optional<double>(30) : std::nullopt);
    EXPECT_EQ(ValueOf(p, "host.queries.p.00ab00cd00ef0012.sql_bytes"), on ? std::optional<double>(15) : std::nullopt);
    EXPECT_FALSE(ValueOf(p, "host.queries.e.00ab00cd00ef0012.sql_bytes"));
  }
}

// "KS1" and "Bob Smith" scrub to "ks1" and "bob_smith". So the keyspace counts the baseline event
// and the first e, the user counts e twice, and the verb counts all three. host.dbs. holds only
// ks1's tput and time_us because "***" makes no entry.
TEST(QueryMetrics, DimensionNamesAreScrubbedAndCanBeSwitchedOff) {
  Fixture f;
  QueryMetrics m(f.settings);
  FakeEvent e = SelectEvent();
  e.db = "KS1";  // scrubs to the existing ks1
  e.user = "Bob Smith";
  e.verb = "SELECT";
  m.Add(SelectEvent());
  m.Add(e);
  e.db = "***";  // scrubs to nothing: no entry
  m.Add(e);
  Points p = PointsOf(*m.Second(kStart));
  EXPECT_EQ(ValueOf(p, "host.dbs.ks1.tput"), 2);
  EXPECT_EQ(ValueOf(p, "host.users.bob_smith.tput"), 2);
  EXPECT_EQ(ValueOf(p, "host.verbs.select.tput"), 3);
  EXPECT_EQ(WithPrefix(p, "host.dbs.").size(), 2u);

  // Disabling the three dimensions leaves no dbs, users or callers points at all.
  f.settings.disableDbMetrics = f.settings.disableUserMetrics = f.settings.disableCallerMetrics = true;
  QueryMetrics off(f.settings);
  off.Add(SelectEvent());
  p = PointsOf(*off.Second(kStart));
  EXPECT_TRUE(WithPrefix(p, "host.dbs.").empty());
  EXPECT_TRUE(WithPrefix(p, "host.users.").empty());
  EXPECT_TRUE(WithPrefix(p, "host.callers.").empty());
  EXPECT_EQ(ValueOf(p, "host.verbs.select.tput"), 1) << "verbs have no switch";
}

// The tagged totals count the event once, however many tags it carries. The four tagged points are
// the tput and time_us of the two remaining tag entries, app.web_1 and team.core.
TEST(QueryMetrics, Tags) {
  Fixture f;
  QueryMetrics m(f.settings);
  FakeEvent e = SelectEvent();
  e.tags = {{"app", "Web-1"}, {"app", "Web-1"}, {"_", "x"}, {"team", "core"}};
  m.Add(e);
  Points p = PointsOf(*m.Second(kStart));
  EXPECT_EQ(ValueOf(p, "host.queries.tagged.app.web_1.tput"), 2) << "a tag twice in one event counts twice";
  EXPECT_EQ(ValueOf(p, "host.queries.tagged.team.core.tput"), 1);
  EXPECT_EQ(ValueOf(p, "host.totals.queries.tagged.tput"), 1);
  EXPECT_EQ(ValueOf(p, "host.totals.queries.tagged.time_us"), 100);
  EXPECT_EQ(WithPrefix(p, "host.queries.tagged.").size(), 4u) << "a tag whose name scrubs to nothing is passed over";

  f.settings.disableTagging = true;
  QueryMetrics off(f.settings);
  off.Add(e);
  p = PointsOf(*off.Second(kStart));
  EXPECT_TRUE(WithPrefix(p, "host.queries.tagged.").empty());
  EXPECT_FALSE(ValueOf(p, "host.totals.queries.tagged.tput"));
}

// The digest rate limit is 10, and each of five 90-second buckets brings 20 new tag pairs. The
// expected gauge is 0 in the first bucket, 9 in the second through fourth, and 20 only in the
// fifth.
TEST(QueryMetrics, TagRateGaugeShowsOnlyALastingHighRate) {
  Fixture f;
  f.settings.maxAvgDigestRate = 10;
  QueryMetrics m(f.settings);
  // base is the multiple of 90 at or below 1700000010, so each t lies one second into its own
  // 90-second bucket.
  const int64_t base = 1700000010 / 90 * 90;
  double gauge = -1;
  // 20 new tag pairs in one second of each of five buckets.
  for (int b = 0; b < 5; ++b) {
    const rt::WallTime t = rt::WallTime(seconds(base + 90 * b + 1));
    m.Second(t);  // sets the time stamp the tags are seen at
    for (int i = 0; i < 20; ++i) {
      FakeEvent e = SelectEvent();
      e.tags = {{"req", std::to_string(b * 100 + i)}};
      m.Add(e);
    }
    // The gauge is read from the batch taken after the twenty events of this bucket.
    gauge = *ValueOf(PointsOf(*m.Second(t)), "agents.qx_cassa_query.tags.avg_tput");
    EXPECT_EQ(gauge, b == 0 ? 0 : b < 4 ? 9 : 20) << "bucket " << b;
  }
}

// Two families, one keyspace and one tag are allowed, and each of the four events brings new
// names. Only the first two families, ks1 and the first tag get entries. The totals, tagged
// totals, band and running count still see all four events, and each full table logs one WARN.
TEST(QueryMetrics, FullTablesMakeNoNewEntryButTheEventStillCounts) {
  testsupport::LogCapture logs(log::WARN);
  Fixture f;
  f.settings.maxFamilies = 2;
  f.settings.maxKeyspaces = 1;
  f.settings.maxTags = 1;
  QueryMetrics m(f.settings);
  for (uint64_t id = 1; id <= 4; ++id) {
    FakeEvent e = SelectEvent();
    e.id = id;
    e.db = "ks" + std::to_string(id);
    e.tags = {{"t", std::to_string(id)}};
    m.Add(e);
  }
  Points p = PointsOf(*m.Second(kStart));
  EXPECT_EQ(WithPrefix(p, "host.queries.q.").size(), 4u) << "two families of two points";
  EXPECT_EQ(ValueOf(p, "host.totals.queries.tput"), 4);
  EXPECT_EQ(WithPrefix(p, "host.dbs.").size(), 2u);
  EXPECT_EQ(ValueOf(p, "host.dbs.ks1.tput"), 1);
  EXPECT_EQ(ValueOf(p, "host.totals.queries.tagged.tput"), 4) << "tagged events count in the tagged totals";
  EXPECT_EQ(WithPrefix(p, "host.queries.tagged.").size(), 2u);
  EXPECT_EQ(ValueOf(p, "agents.qx_cassa_query.queries.tput"), 4);
  EXPECT_EQ(ValueOf(p, kBands[0]), 4);
  EXPECT_EQ(logs.Count("table is full"), 3) << "one WARN per full table";
  EXPECT_TRUE(logs.HasLine("WARN", "SampleMetrics: the query family table is full (2 entries)"));
  EXPECT_TRUE(logs.HasLine("WARN", "SampleMetrics: the keyspace table is full (1 entries)"));

  // Known entries still count while the table is full; the clean-up makes room.
  FakeEvent e = SelectEvent();
  // Id 1 already has a family entry, so it counts. ks9 finds the keyspace table full and, with
  // that table's WARN already logged, adds no new one.
  e.id = 1;
  e.db = "ks9";
  m.Add(e);
  EXPECT_EQ(logs.Count("table is full"), 3) << "at most one WARN per table and minute";
  p = PointsOf(*m.Second(kStart));
  EXPECT_EQ(ValueOf(p, "host.queries.q.0000000000000001.tput"), 1);
  // Second has just zeroed everything, so this clean-up empties the tables, and id 9 and ks9 then
  // get entries without a warning.
  m.Minute(kStart + seconds(60));
  e.id = 9;
  m.Add(e);
  p = PointsOf(*m.Second(kStart));
  EXPECT_EQ(ValueOf(p, "host.queries.q.0000000000000009.tput"), 1);
  EXPECT_EQ(ValueOf(p, "host.dbs.ks9.tput"), 1);
  EXPECT_EQ(logs.Count("table is full"), 3);
}

// Events of the same statement and connection count in a slot until the
// batch; the minute clean-up sees what the slots hold, and an entry it
// removed is made anew (never counted in through a slot left behind).
TEST(QueryMetrics, SlotsAnswerNoEntryTheCleanUpRemoved) {
  // Three events arrive before any batch, so the clean-up keeps the family and its four dimensions
  // (ks1, u, the caller and select). The next batch then reports 3 events and 3 × 100 = 300 µs.
  Fixture f;
  QueryMetrics m(f.settings);
  for (int i = 0; i < 3; ++i) m.Add(SelectEvent());
  m.Minute(kStart + seconds(60));
  EXPECT_EQ(m.FamilyCount(), 1u) << "counted since the last batch";
  EXPECT_EQ(m.DimensionCount(), 4u);
  Points p = PointsOf(*m.Second(kStart + seconds(61)));
  EXPECT_EQ(ValueOf(p, "host.queries.q.00ab00cd00ef0012.tput"), 3);
  EXPECT_EQ(ValueOf(p, "host.dbs.ks1.time_us"), 300);

  m.Minute(kStart + seconds(120));  // the batch zeroed them: all go
  EXPECT_EQ(m.FamilyCount(), 0u);
  EXPECT_EQ(m.DimensionCount(), 0u);
  // Entries removed by the clean-up are made anew, so every base reads exactly these 2 events with
  // nothing carried over.
  for (int i = 0; i < 2; ++i) m.Add(SelectEvent());
  EXPECT_EQ(m.FamilyCount(), 1u);
  EXPECT_EQ(m.DimensionCount(), 4u);
  p = PointsOf(*m.Second(kStart + seconds(121)));
  for (const char* base : {"host.queries.q.00ab00cd00ef0012", "host.totals.queries", "host.dbs.ks1", "host.users.u",
                           "host.callers.10_0_0_5", "host.verbs.select"}) {
    EXPECT_EQ(ValueOf(p, std::string(base) + ".tput"), 2) << base;
  }
}

// A name that found its table full counts only in the totals however often
// it comes; after the clean-up it gets its entry.
TEST(QueryMetrics, ANameThatFoundItsTableFullGetsItsEntryAfterTheCleanUp) {
  testsupport::LogCapture logs(log::WARN);
  Fixture f;
  f.settings.maxKeyspaces = 1;
  f.settings.maxFamilies = 1;
  QueryMetrics m(f.settings);
  FakeEvent first = SelectEvent();
  FakeEvent late = SelectEvent();
  late.db = "ks2";
  late.id = 7;
  m.Add(first);
  for (int i = 0; i < 4; ++i) m.Add(late);
  Points p = PointsOf(*m.Second(kStart));
  EXPECT_EQ(ValueOf(p, "host.totals.queries.tput"), 5);
  EXPECT_EQ(ValueOf(p, "host.dbs.ks1.tput"), 1);
  EXPECT_FALSE(ValueOf(p, "host.dbs.ks2.tput"));
  EXPECT_FALSE(ValueOf(p, "host.queries.q.0000000000000007.tput"));
  EXPECT_EQ(ValueOf(p, "host.verbs.select.tput"), 5);
  EXPECT_EQ(logs.Count("table is full"), 2);

  m.Minute(kStart + seconds(60));
  m.Add(late);
  m.Add(late);
  p = PointsOf(*m.Second(kStart + seconds(61)));
  EXPECT_EQ(ValueOf(p, "host.dbs.ks2.tput"), 2);
  EXPECT_EQ(ValueOf(p, "host.queries.q.0000000000000007.tput"), 2);
  EXPECT_FALSE(ValueOf(p, "host.dbs.ks1.tput"));
  EXPECT_EQ(logs.Count("table is full"), 2);
}

// Names that differ in a byte or two, of the lengths the compares treat
// apart, with the same length (and so often the same slot set): each counts
// in its own entry, whichever way events interleave.
TEST(QueryMetrics, NamesThatDifferInOneByteCountApart) {
  // Name i is added i + 1 times per round for three rounds, with a duration of 10(i + 1) µs. It
  // therefore reads tput 3(i + 1) and time_us 3(i + 1) × 10(i + 1). In the keyspace group,
  // "keyspacE_0000001" lowers onto the first name, which then reads 3 + 12 = 15 and 30 + 12 × 40 =
  // 510.
  const std::vector<std::vector<std::string>> groups = {
      {"a", "b", "c"},
      {"a0b", "a1b", "a2b", "b1b"},
      {"user", "usar", "xser", "usex"},
      {"abcdefg", "abcxefg", "xbcdefg", "abcdefx"},
      {"keyspace_0000001", "keyspace_1000001", "keyspace_0000002", "keyspacE_0000001"},
      {"a_rather_long_name_1_of_several", "a_rather_long_name_2_of_several", "a_rather_long_name_1_of_severa_"},
  };
  for (const auto& names : groups) {
    SCOPED_TRACE(names[0]);
    for (const char* dimension : {"db", "user", "origin", "verb"}) {
      SCOPED_TRACE(dimension);
      Fixture f;
      QueryMetrics m(f.settings);
      const std::string dim = dimension;
      // Maps each dimension to the point prefix its entries report under.
      const std::string prefix = dim == "db" ? "host.dbs." : dim == "user" ? "host.users." : dim == "origin" ? "host.callers." : "host.verbs.";
      size_t events = 0;
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < names.size(); ++i) {
          FakeEvent e = SelectEvent();
          (dim == "db" ? e.db : dim == "user" ? e.user : dim == "origin" ? e.origin : e.verb) = names[i];
          e.duration = microseconds(10 * static_cast<int64_t>(i + 1));
          for (size_t k = 0; k <= i; ++k) {
            m.Add(e);
            ++events;
          }
        }
      }
      Points p = PointsOf(*m.Second(kStart));
      EXPECT_EQ(ValueOf(p, "host.totals.queries.tput"), static_cast<double>(events));
      for (size_t i = 0; i < names.size(); ++i) {
        // Every name is clean already but for its upper-case letters.
        std::string name = names[i];
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const double n = 3.0 * static_cast<double>(i + 1);
        if (name == "keyspace_0000001" && i == 3) continue;  // "keyspacE_0000001" scrubs onto the first
        const double merged = names[i] == "keyspace_0000001" ? n + 3.0 * 4 : n;
        EXPECT_EQ(ValueOf(p, prefix + name + ".tput"), merged) << name;
        EXPECT_EQ(ValueOf(p, prefix + name + ".time_us"),
                  names[i] == "keyspace_0000001" ? 3.0 * 10 + 3.0 * 4 * 40 : n * 10 * static_cast<double>(i + 1))
            << name;
      }
    }
  }
}

// Against sums kept by the test: many statements and connections in
// interleaved events (more than the slots hold), with errors, warnings and
// tags among them, batches and clean-ups in between.
TEST(QueryMetrics, ManyInterleavedKeysCountAsTheirEventsSay) {
  // The test keeps its own sums per base for every event and checks each batch against them. The
  // sums then restart, matching the zeroing each batch does, and a clean-up follows batches 3, 7
  // and 11.
  Fixture f;
  QueryMetrics m(f.settings);
  std::map<std::string, double> tput, timeUs, rows, errors;
  const char* const verbs[] = {"select", "update", "delete", "insert", "batch"};
  const char* const actions[] = {"query", "execute", "prepare", "close"};
  uint64_t r = 12345;
  // A fixed-seed linear congruential step; its high bits, reduced mod n, give the same sequence of
  // choices on every run.
  auto next = [&r](uint64_t n) {
    r = r * 6364136223846793005ULL + 1442695040888963407ULL;
    return (r >> 33) % n;
  };
  for (int batch = 0; batch < 12; ++batch) {
    for (int i = 0; i < 6000; ++i) {
      FakeEvent e;
      const size_t action = next(4);
      e.action = actions[action];
      // Up to 3000 distinct statement ids, each a multiple of one constant.
      e.id = 0x9e3779b97f4a7c15ULL * (next(3000) + 1);
      const size_t client = next(700);
      e.origin = "10.0." + std::to_string(client % 7) + "." + std::to_string(client) + ":" + std::to_string(40000 + client);
      e.db = "ks" + std::to_string(next(3));
      // Only odd clients carry a user, so events from even clients add to no user entry.
      e.user = client % 2 ? "app" : "";
      e.verb = verbs[next(5)];
      e.duration = microseconds(2 + static_cast<int64_t>(next(3000)));
      e.rows = next(4);
      if (next(50) == 0) e.error = "8704";
      if (next(40) == 0) e.warnings = 1;
      if (next(60) == 0) e.tags = {{"app", "web"}};
      m.Add(e);
      char id[17];
      // Formats the id as 16 lowercase hex digits, as the family names spell it.
      std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(e.id));
      const std::string host = "10_0_" + std::to_string(client % 7) + "_" + std::to_string(client);
      for (const std::string& base :
           {std::string("host.queries.") + e.action[0] + "." + id, std::string("host.totals.queries"),
            "host.dbs." + e.db, "host.callers." + host, std::string("host.verbs.") + e.verb}) {
        tput[base] += 1;
        // Durations count in nanoseconds, so dividing by 1000 gives the time_us the batch reports.
        timeUs[base] += static_cast<double>(e.duration.count()) / 1000;
        rows[base] += static_cast<double>(e.rows);
        if (!e.error.empty()) errors[base] += 1;
      }
      if (!e.user.empty()) {
        tput["host.users.app"] += 1;
        timeUs["host.users.app"] += static_cast<double>(e.duration.count()) / 1000;
        rows["host.users.app"] += static_cast<double>(e.rows);
        if (!e.error.empty()) errors["host.users.app"] += 1;
      }
    }
    Points p = PointsOf(*m.Second(kStart + seconds(batch)));
    size_t checked = 0;
    for (const auto& [base, n] : tput) {
      ASSERT_EQ(ValueOf(p, base + ".tput"), n) << base << " in batch " << batch;
      ASSERT_EQ(ValueOf(p, base + ".time_us"), timeUs[base]) << base;
      // Zero rows or no error means no such point at all, so an absent value is expected in that
      // case.
      ASSERT_EQ(ValueOf(p, base + ".affected_rows.tput"), rows[base] == 0 ? std::nullopt : std::optional(rows[base]))
          << base;
      ASSERT_EQ(ValueOf(p, base + ".errors.tput"), errors.count(base) ? std::optional(errors[base]) : std::nullopt)
          << base;
      ++checked;
    }
    // No entry but those of the events makes a point.
    for (const auto& [name, point] : p) {
      // Every other point must trace back to a base the test counted, so no entry appears that no
      // event made.
      if (name.rfind("host.queries.tagged.", 0) == 0 || name.rfind("host.totals.queries.tagged.", 0) == 0 ||
          name.rfind("host.totals.queries.latency.", 0) == 0 || name.rfind("agents.", 0) == 0 ||
          name == "host.totals.queries.digest_truncated.tput") {
        continue;
      }
      std::string base = name;
      // Known suffixes are stripped until none matches. For example,
      // "host.dbs.ks0.errors.8704.tput" loses ".tput" and ".8704" in the first pass and ".errors"
      // in the second, leaving "host.dbs.ks0".
      for (bool cut = true; cut;) {
        cut = false;
        for (const char* suffix : {".tput", ".time_us", ".affected_rows", ".warnings", ".errors", ".8704", ".cassa"}) {
          const size_t n = std::strlen(suffix);
          if (base.size() > n && base.compare(base.size() - n, n, suffix) == 0) {
            base.resize(base.size() - n);
            cut = true;
          }
        }
      }
      EXPECT_TRUE(tput.count(base)) << name;
    }
    EXPECT_GT(checked, 1000u);
    tput.clear();
    timeUs.clear();
    rows.clear();
    errors.clear();
    if (batch % 4 == 3) m.Minute(kStart + seconds(batch));
  }
}

// Each out-of-range maxSampleSlots value is accepted. A tagged event still counts, a batch still
// comes, and exactly one warning naming max-sample-slots is logged; default settings log none.
TEST(QueryMetrics, SketchSizeOutOfRangeIsClampedWithAWarning) {
  for (int64_t slots : {int64_t{0}, int64_t{-3}, int64_t{45806}, INT64_MAX}) {
    testsupport::LogCapture logs(log::WARN);
    Fixture f;
    f.settings.maxSampleSlots = slots;
    QueryMetrics m(f.settings);  // must not fault
    FakeEvent e = SelectEvent();
    e.tags = {{"a", "b"}};
    m.Add(e);
    EXPECT_TRUE(m.Second(kStart));
    EXPECT_EQ(logs.Count("max-sample-slots"), 1) << slots;
  }
  testsupport::LogCapture logs(log::WARN);
  Fixture f;
  QueryMetrics m(f.settings);
  EXPECT_EQ(logs.Count("max-sample-slots"), 0) << "the default size is served";
}

}  // namespace
}  // namespace qx::queryagent
