// Per-second query metrics: counters per query family and per keyspace,
// user, client host, verb and comment tag, a latency histogram over all
// queries, and the batch of metric points they make every second.
//
// QueryMetrics is the state of the metrics task (SampleMetrics, in
// sample_metrics.h); it is driven by one task and not synchronised.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "agents/queryagent/tagrate/tagrate.h"
#include "core/digest/digest.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace qx::queryagent {

// What the metrics task is told at start-up; read-only afterwards.
struct MetricsSettings {
  uint64_t hostID = 0;
  // Batches are made every second even without families (the run loop drains them).
  bool dryRun = false;
  // Events count in Count, Duration and the histogram only above this.
  rt::Duration minimumDuration{-1};
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  bool disableTagging = false;
  bool enableSqlBytesMetrics = false;
  // 2^capture-subsampling with subsample-scaling, else 1.
  uint64_t subsamplingScalingFactor = 1;
  std::string hostType = "cassa";
  std::string queryAgentMetricName = "qx_cassa_query";
  // Sketch size of the tag-rate detector (max-sample-slots); a size the
  // sketch cannot serve is clamped into its range with a WARN.
  int64_t maxSampleSlots = 7500;
  // Rate threshold of the tag-rate detector (max-avg-digest-rate).
  double maxAvgDigestRate = 10.0;
  // Most entries of each table keyed by traffic. At a cap no new entry is
  // made (the event still counts in the totals) and one WARN per table and
  // minute says so; the minute clean-up makes room again.
  size_t maxFamilies = 5000;  // per request kind
  size_t maxKeyspaces = 1000;
  size_t maxUsers = 1000;
  size_t maxCallers = 1000;
  size_t maxVerbs = 1000;
  size_t maxTags = 1000;
  // The time before the first tick (tag times) and of the batch made when
  // the input closes.
  rt::Clock* clock = &rt::RealClock();
};

struct errorStat {
  std::string code;  // scrubbed error code
  uint32_t count = 0;
};

// The counters of one aggregate: a family, a keyspace, a user, a client
// host, a verb, a tag, or a total.
struct familyStats {
  uint64_t Count = 0;     // stats-worthy events
  int64_t Duration = 0;   // nanoseconds of the stats-worthy events
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  uint64_t RequestLen = 0;
  std::vector<errorStat> Errors;  // in order of first appearance
};

// Puts the points of v under base into s (only counters that are not zero,
// scaled by the subsampling factor) and zeroes v. errPerHosttype adds the
// per-host-type copies of the error points, unless hostType is empty.
void addSpecimens(const std::string& base, bool errPerHosttype, familyStats& v, telemetry::Sample& s,
                  uint64_t scalingFactor, const std::string& hostType);

// One histogram band: events above the previous band's bound and at most max.
struct band {
  uint64_t count = 0;
  rt::Duration max{};  // inclusive upper bound
  std::string unitStr; // the bound's label
};

// Counts durations into bands. Bounds are compared as integer nanoseconds.
class histogram {
 public:
  // Appends an open last band labelled maxUnitStr; labels are left-padded
  // with "0" to the widest of unitStrWidth and every label.
  histogram(size_t unitStrWidth, std::string minUnitStr, std::string maxUnitStr, std::vector<band> bands);

  // Durations of at most 1 µs are not counted; others go to the first band
  // whose bound they do not exceed.
  void Inc(rt::Duration d) {
    if (d <= std::chrono::microseconds(1)) return;
    const int64_t ns = d.count();
    size_t i = firstBand_[std::bit_width(static_cast<uint64_t>(ns))];
    while (ns > bounds_[i]) ++i;  // ends at the last band at the latest
    ++bands_[i].count;
  }
  // One counter point per band, zeros included:
  // "host.totals.queries.latency.band_<lo>_<hi>.count".
  void AddSpecimen(telemetry::Sample& s) const;
  void Reset();

  const std::vector<band>& bands() const { return bands_; }

 private:
  std::vector<band> bands_;
  std::vector<std::string> names_;  // point name of each band
  // The bounds again, side by side, for Inc.
  std::vector<int64_t> bounds_;
  // By the bit length of a duration (its highest set bit plus one): the
  // first band it may fall in, so that Inc compares with one or two bounds
  // instead of searching from the first. All 0 when the bounds do not
  // ascend, where only a search from the first band is right.
  std::array<uint8_t, 64> firstBand_{};
};

// The latency histogram of the metrics: 12 bands from 100 µs to 1 s and one above.
histogram newLatencyHistogram();

class QueryMetrics {
 public:
  explicit QueryMetrics(MetricsSettings settings);
  ~QueryMetrics();

  // Counts one event.
  void Add(const query::QueryEvent& e);
  // Counts a batch of events, in order.
  void Add(const std::vector<query::QueryEventPtr>& batch);
  // The second tick at t: the batch of the second, or none when every family
  // table is empty and this is not a dry run.
  std::optional<telemetry::Sample> Second(rt::WallTime t);
  // The batch of what was counted since the last batch, at time t; none when
  // nothing was counted. For the end of the input.
  std::optional<telemetry::Sample> Flush(rt::WallTime t);
  // The minute tick: removes every entry without a stats-worthy event since
  // the last batch, and lets full tables warn again.
  void Minute(rt::WallTime t);

  uint64_t QueriesSeen() const { return queriesSeen_; }
  // Entries of the tables, for tests.
  size_t FamilyCount() const;
  size_t DimensionCount() const;

 private:
  using FamilyMap = std::unordered_map<uint64_t, familyStats>;
  using NameMap = std::unordered_map<std::string, familyStats, digest::StringHash, std::equal_to<>>;
  using TagMap = std::unordered_map<digest::Tag, familyStats, digest::TagHash>;
  enum table : size_t { kQuery, kExecute, kPrepare, kClose, kKeyspace, kUser, kCaller, kVerb, kTag, kTables };

  // Raw names (as events carry them) already scrubbed, by table: the entry
  // each counts in, so that a name is scrubbed once and not at every event.
  // At most as many as the table's cap; emptied by the minute clean-up,
  // which may remove the entries.
  using RawNameMap = std::unordered_map<std::string, familyStats*, digest::StringHash, std::equal_to<>>;
  using RawTagMap = std::unordered_map<std::string, TagMap::value_type*, digest::StringHash, std::equal_to<>>;

  // What an event adds to Count, Duration, AffectedRows and RequestLen of
  // each entry it counts in, and the sums of such figures that a slot
  // (below) keeps for its entries until they are added to them.
  struct pendingCounts {
    uint64_t count = 0;
    uint64_t duration = 0;  // nanoseconds, as two's complement
    uint64_t affectedRows = 0;
    uint64_t requestLen = 0;
  };

  // The entries of a statement (its family's table, query id and verb) are
  // found through a small cache of slots, and so are those of a connection
  // (keyspace, user and client endpoint). An event that adds nothing but
  // pendingCounts, and finds both its slots, adds them to the slots only;
  // the slots add their sums to their entries before a batch is made,
  // before the minute clean-up and when they are taken for another key.
  // Set-associative, two ways a set: a key missing from its set goes first,
  // the first moves second, and the second's key goes.
  // The slots are emptied by the minute clean-up, which may remove the
  // entries they point to; until then no entry goes away, and no entry
  // comes for a key whose table was full (its slot keeps the null).
  static constexpr size_t kVerbBytes = 16;  // longer verbs are not cached
  struct statementSlot {
    uint64_t id = 0;
    // The family's table, the verb's length and a bit for a slot in use
    // (none of an empty one), compared at once.
    uint32_t key = 0;
    char verb[kVerbBytes] = {};
    familyStats* family = nullptr;
    familyStats* verbEntry = nullptr;
    pendingCounts pending;
  };
  struct statementSet {
    statementSlot way[2];
  };
  // Longer keyspaces, users or endpoints are not cached.
  static constexpr size_t kNameBytes = 255;
  struct connectionSlot {
    // The lengths of the keyspace, the user and the endpoint, a byte each,
    // and a bit for a slot in use (none of an empty one).
    uint32_t lengths = 0;
    std::string bytes;   // the keyspace, user and endpoint in a row
    familyStats* db = nullptr;
    familyStats* user = nullptr;
    familyStats* caller = nullptr;
    pendingCounts pending;
  };
  struct connectionSet {
    connectionSlot way[2];
  };
  static constexpr size_t kStatementSets = 4096;  // a power of two
  static constexpr size_t kConnectionSets = 2048;  // a power of two

  familyStats* family(FamilyMap& m, uint64_t id, table t);
  void addOne(const query::QueryEvent& e);
  // Counts an event in its entries, looking them up as needed: what Add
  // does for an event that is not counted in its slots alone.
  void addToEntries(const query::QueryEvent& e, table t, rt::Duration duration, bool worthy);
  // The slot of a statement, or of a connection, when it is there (and
  // then the way used last of its set), or none.
  statementSlot* findStatement(table t, uint64_t id, std::string_view verb);
  connectionSlot* findConnection(std::string_view db, std::string_view user, std::string_view origin);
  // The slot of a statement, or of a connection, taken for it if it is not
  // there (*fresh: its entries are to be looked up).
  statementSlot& statement(table t, uint64_t id, std::string_view verb, bool* fresh);
  connectionSlot& connection(std::string_view db, std::string_view user, std::string_view origin, bool* fresh);
  // The keyspace, user and client host entries of a connection.
  void connectionEntries(std::string_view db, std::string_view user, std::string_view origin, familyStats** dbEntry,
                         familyStats** userEntry, familyStats** callerEntry);
  // Adds the sums every slot holds to its entries and zeroes them (a few
  // thousand slots, once a second at most).
  void settleSlots();
  void settle(statementSlot& s);
  void settle(connectionSlot& s);
  // Appends the entries of an event's tags, and the tagged totals when any
  // tag counts.
  void addTags(const std::vector<digest::Tag>& tags);
  // A non-empty error code in scrubbed form (valid until the next event).
  std::string_view errorCode(std::string_view error);
  familyStats* named(NameMap& m, std::string_view raw, table t);
  familyStats* scrubbed(NameMap& m, std::string name, table t);
  // The entry of a tag, or none (a part scrubs to nothing, or the table is
  // full); *counted tells whether the tag counts as one at all.
  TagMap::value_type* tagEntry(const digest::Tag& raw, bool* counted);
  bool hasRoom(size_t size, table t);
  telemetry::Sample batch(ts::Ts stamp);

  MetricsSettings settings_;
  std::array<size_t, kTables> caps_{};
  std::array<bool, kTables> warned_{};
  FamilyMap familyQuery_, familyExecute_, familyPrepare_, familyClose_;
  familyStats queryTotals_;
  NameMap databases_, users_, callers_, verbs_;
  TagMap tags_;
  familyStats perTagTotals_;
  histogram histogram_;
  std::unique_ptr<tagrate::Detector> tagRate_;
  uint64_t queriesSeen_ = 0;
  uint64_t digestsTruncated_ = 0;
  ts::Ts now_ = 0;
  bool countedSinceBatch_ = false;
  bool countsConnections_ = true;         // some of keyspaces, users and client hosts
  bool countsAllConnectionParts_ = true;  // all three
  std::vector<familyStats*> entries_;  // the entries one event updates one by one
  std::vector<statementSet> statements_;
  std::vector<connectionSet> connections_;
  std::array<RawNameMap, kTables> rawNames_;
  // The raw names of each table met last and their entries: the events of a
  // few busy connections interleave, each with its keyspace, user, client
  // host and a handful of verbs. A small table indexed by a cheap hash of
  // the name (its length and last bytes), looked at before hashing the whole
  // name; emptied with rawNames_.
  static constexpr size_t kRecentNames = 16;
  struct recentName {
    std::string raw;
    familyStats* entry = nullptr;
  };
  using recentNames = std::array<recentName, kRecentNames>;
  std::array<recentNames, kTables> recentNames_;
  RawTagMap rawTags_;
  std::string rawTagKey_;   // the key of a raw tag in rawTags_, reused
  std::string scrubbedError_;  // the scrubbed error code of an event, reused
};

}  // namespace qx::queryagent
