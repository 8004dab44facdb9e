#include "agents/queryagent/query_metrics.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "core/netaddr/netaddr.h"
#include "core/runtime/fault.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "log/log.h"

namespace qx::queryagent {

namespace {

// How long a comment tag stays known to the tag-rate detector, in seconds.
constexpr ts::Ts kTagTimeThreshold = 60;

// Names of the tables, for the WARN of a full one.
constexpr const char* kTableNames[] = {"query family",   "execute family", "prepare family",
                                       "close family",   "keyspace",       "user",
                                       "client host",    "verb",           "tag"};

ts::Ts unixSecond(rt::WallTime t) {
  return static_cast<ts::Ts>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::string leftPad(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), '0') + s;
}

std::string hex16(uint64_t id) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, id);
  return buf;
}

// What an event adds to each entry it counts in, read from the event once
// (an event counts in up to a handful of entries).
struct eventFigures {
  bool worthy = false;
  bool explain = false;
  int64_t duration = 0;
  uint64_t affectedRows = 0;
  uint64_t textBytes = 0;  // 0 unless the request's bytes are counted
  uint32_t warnings = 0;
  bool slow = false, badIndex = false, noIndex = false;
  std::string_view code;  // the scrubbed error code; empty without an error
};

void addTo(familyStats& f, const eventFigures& e) {
  if (e.worthy) {
    ++f.Count;
    f.Duration += e.duration;
  }
  f.AffectedRows += e.affectedRows;
  f.RequestLen += e.textBytes;
  if (e.explain) return;
  f.Warnings += e.warnings;
  if (e.slow) ++f.SlowFlag;
  if (e.badIndex) ++f.NoGoodIndexFlag;
  if (e.noIndex) ++f.NoIndexFlag;
  if (e.code.empty()) return;
  ++f.TotalErrors;
  for (auto& es : f.Errors) {
    if (es.code == e.code) {
      ++es.count;
      return;
    }
  }
  f.Errors.push_back(errorStat{std::string(e.code), 1});
}

// Modular sums: two's complement makes the duration's sum that of int64_t.
template <class Counts>
void addCounts(familyStats& f, const Counts& c) {
  f.Count += c.count;
  f.Duration = static_cast<int64_t>(static_cast<uint64_t>(f.Duration) + c.duration);
  f.AffectedRows += c.affectedRows;
  f.RequestLen += c.requestLen;
}

template <class Counts>
void addCounts(Counts& sum, const Counts& c) {
  sum.count += c.count;
  sum.duration += c.duration;
  sum.affectedRows += c.affectedRows;
  sum.requestLen += c.requestLen;
}

// An explain event (tag qxopts=sampleexplain) adds no error, warning or flag
// counts and makes no tag entries.
bool isExplain(const std::vector<digest::Tag>& tags) {
  for (const digest::Tag& tag : tags) {
    if (tag.Name == "qxopts" && tag.Value == "sampleexplain") return true;
  }
  return false;
}

template <class Map>
void removeIdle(Map& m) {
  std::erase_if(m, [](const auto& kv) { return kv.second.Count == 0; });
}

[[gnu::always_inline]] inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether the n bytes at a and at b are the same. The names an event
// carries are short: a few word compares here cost less than a call of
// memcmp. Every load lies within the n bytes.
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return ((load64(a) ^ load64(b)) | (load64(a + n - 8) ^ load64(b + n - 8))) == 0;
  }
  if (n >= 4) return ((load32(a) ^ load32(b)) | (load32(a + n - 4) ^ load32(b + n - 4))) == 0;
  if (n == 0) return true;
  // One to three bytes: the first, the middle and the last cover them all.
  return ((a[0] ^ b[0]) | (a[n / 2] ^ b[n / 2]) | (a[n - 1] ^ b[n - 1])) == 0;
}

// Up to the last eight bytes of s, for a hash: where the names of one kind
// differ most (the port of an endpoint, the number of a keyspace).
[[gnu::always_inline]] inline uint64_t tailBytes(std::string_view s) {
  const size_t n = s.size();
  const char* p = s.data();
  if (n >= 8) return load64(p + n - 8);
  if (n >= 4) return uint64_t{load32(p)} << 32 | load32(p + n - 4);
  if (n == 0) return 0;
  return uint64_t{static_cast<unsigned char>(p[0])} | uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
         uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
}

// The set of a hash among `sets`, a power of two.
[[gnu::always_inline]] inline size_t setOf(uint64_t h, size_t sets) {
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  return static_cast<size_t>(h >> (64 - std::countr_zero(sets)));
}

constexpr uint32_t kLive = uint32_t{1} << 24;

// The name of a switched-off dimension.
const std::string kNoName;

// The family table of an action by its first byte; -1: not counted.
constexpr std::array<int8_t, 256> kFamilyTableOf = [] {
  std::array<int8_t, 256> a{};
  a.fill(-1);
  a['q'] = 0;  // kQuery
  a['e'] = 1;  // kExecute
  a['p'] = 2;  // kPrepare
  a['c'] = 3;  // kClose
  return a;
}();

[[gnu::always_inline]] inline uint32_t statementKey(size_t t, size_t verbLen) {
  return kLive | static_cast<uint32_t>(t) << 8 | static_cast<uint32_t>(verbLen);
}

// The endpoint's port tells most connections apart: the keyspace and user
// of a connection change seldom, and then to names of other lengths more
// often than not.
[[gnu::always_inline]] inline size_t connectionSetOf(std::string_view origin, uint32_t lengths, size_t sets) {
  return setOf(tailBytes(origin) ^ uint64_t{lengths} << 32, sets);
}

[[gnu::always_inline]] inline uint32_t connectionLengths(size_t db, size_t user, size_t origin) {
  return kLive | static_cast<uint32_t>(db | user << 8 | origin << 16);
}

}  // namespace

void addSpecimens(const std::string& base, bool errPerHosttype, familyStats& v, telemetry::Sample& s,
                  uint64_t scalingFactor, const std::string& hostType) {
  if (hostType.empty()) errPerHosttype = false;
  const uint64_t f = scalingFactor;
  auto put = [&](std::string name, uint64_t value) {
    if (value != 0) s.Put(std::move(name), static_cast<double>(value), telemetry::kCounter);
  };
  if (v.Count != 0) {
    put(base + ".tput", v.Count * f);
    // 128 bits: the product of a second's nanoseconds and the factor cannot overflow.
    const __int128 us = static_cast<__int128>(v.Duration) * static_cast<__int128>(f) / 1000;
    s.Put(base + ".time_us", static_cast<double>(us), telemetry::kCounter);
  }
  put(base + ".warnings.tput", v.Warnings * f);
  put(base + ".affected_rows.tput", v.AffectedRows * f);
  put(base + ".sql_bytes", v.RequestLen * f);
  put(base + ".no_index.tput", v.NoIndexFlag * f);
  put(base + ".no_good_index.tput", v.NoGoodIndexFlag * f);
  put(base + ".slow.tput", v.SlowFlag * f);
  put(base + ".errors.tput", v.TotalErrors * f);
  if (errPerHosttype) put(base + ".errors." + hostType + ".tput", v.TotalErrors * f);
  for (const errorStat& e : v.Errors) {
    // In 64 bits: a 32-bit product would wrap for large counts or factors.
    const uint64_t n = uint64_t{e.count} * f;
    put(base + ".errors." + e.code + ".tput", n);
    if (errPerHosttype) put(base + ".errors." + hostType + "." + e.code + ".tput", n);
  }
  std::vector<errorStat> errors = std::move(v.Errors);
  errors.clear();
  v = familyStats{};
  v.Errors = std::move(errors);  // keeps its storage
}

histogram::histogram(size_t unitStrWidth, std::string minUnitStr, std::string maxUnitStr, std::vector<band> bands)
    : bands_(std::move(bands)) {
  size_t width = unitStrWidth;
  for (const band& b : bands_) width = std::max(width, b.unitStr.size());
  bands_.push_back(band{0, rt::Duration::max(), std::move(maxUnitStr)});
  std::string lower = leftPad(minUnitStr, width);
  for (size_t i = 0; i < bands_.size(); ++i) {
    const bool last = i + 1 == bands_.size();
    std::string upper = last ? bands_[i].unitStr : leftPad(bands_[i].unitStr, width);
    names_.push_back("host.totals.queries.latency.band_" + lower + "_" + upper + ".count");
    lower = std::move(upper);
  }
  for (const band& b : bands_) bounds_.push_back(b.max.count());
  if (std::is_sorted(bounds_.begin(), bounds_.end()) && bands_.size() <= std::numeric_limits<uint8_t>::max()) {
    // Every band before the first whose bound reaches the least duration
    // of a bit length is exceeded by all durations of that length.
    size_t i = 0;
    for (size_t len = 1; len < firstBand_.size(); ++len) {
      const int64_t least = int64_t{1} << (len - 1);
      while (bounds_[i] < least) ++i;  // the last bound is the largest duration
      firstBand_[len] = static_cast<uint8_t>(i);
    }
  }
}

void histogram::AddSpecimen(telemetry::Sample& s) const {
  for (size_t i = 0; i < bands_.size(); ++i) {
    s.Put(names_[i], static_cast<double>(bands_[i].count), telemetry::kCounter);
  }
}

void histogram::Reset() {
  for (band& b : bands_) b.count = 0;
}

histogram newLatencyHistogram() {
  using us = std::chrono::microseconds;
  std::vector<band> bands;
  for (int64_t bound : {100, 500, 1000, 5000, 10000, 20000, 40000, 80000, 160000, 320000, 640000, 1000000}) {
    bands.push_back(band{0, us(bound), std::to_string(bound) + "us"});
  }
  return histogram(9, "0us", "inf", std::move(bands));
}

QueryMetrics::QueryMetrics(MetricsSettings settings)
    : settings_(std::move(settings)), histogram_(newLatencyHistogram()) {
  rt::Check(settings_.clock != nullptr, "QueryMetrics without a clock");
  caps_ = {settings_.maxFamilies, settings_.maxFamilies, settings_.maxFamilies, settings_.maxFamilies,
           settings_.maxKeyspaces, settings_.maxUsers,    settings_.maxCallers,  settings_.maxVerbs,
           settings_.maxTags};
  const int64_t slots = lastseen32::ClampSize(settings_.maxSampleSlots);
  if (slots != settings_.maxSampleSlots) {
    log::Warnf("SampleMetrics: max-sample-slots %d cannot size the tag-rate sketch (%d to %d); using %d",
               settings_.maxSampleSlots, lastseen32::kMinSize, lastseen32::kMaxSize, slots);
  }
  auto [detector, err] = tagrate::NewDetector(slots, kTagTimeThreshold, settings_.maxAvgDigestRate);
  if (err) throw rt::Fault("SampleMetrics: " + err.String());
  tagRate_ = std::move(detector);
  now_ = unixSecond(settings_.clock->Now());
  entries_.reserve(16);
  countsConnections_ = !settings_.disableDbMetrics || !settings_.disableUserMetrics || !settings_.disableCallerMetrics;
  countsAllConnectionParts_ =
      !settings_.disableDbMetrics && !settings_.disableUserMetrics && !settings_.disableCallerMetrics;
  static_assert(kQuery == 0 && kExecute == 1 && kPrepare == 2 && kClose == 3, "kFamilyTableOf");
  statements_.resize(kStatementSets);
  connections_.resize(kConnectionSets);
}

QueryMetrics::~QueryMetrics() = default;

bool QueryMetrics::hasRoom(size_t size, table t) {
  if (size < caps_[t]) return true;
  if (!warned_[t]) {
    warned_[t] = true;
    log::Warnf("SampleMetrics: the %s table is full (%d entries); new ones count only in the totals until idle entries are removed",
               kTableNames[t], caps_[t]);
  }
  return false;
}

familyStats* QueryMetrics::family(FamilyMap& m, uint64_t id, table t) {
  auto it = m.find(id);
  if (it != m.end()) return &it->second;
  if (!hasRoom(m.size(), t)) return nullptr;
  return &m[id];
}

familyStats* QueryMetrics::named(NameMap& m, std::string_view raw, table t) {
  if (raw.empty()) return nullptr;
  const size_t n = raw.size();
  const auto last = static_cast<unsigned char>(raw[n - 1]);
  const auto before = static_cast<unsigned char>(raw[n > 1 ? n - 2 : 0]);
  recentName& recent = recentNames_[t][(n * 7 + last * 3 + before) % kRecentNames];
  if (recent.entry != nullptr && recent.raw == raw) return recent.entry;
  // Names are usually clean already: look the raw name up before scrubbing
  // it (scrubbing a clean name changes nothing), then among the raw names
  // scrubbed before.
  familyStats* f = nullptr;
  if (auto it = m.find(raw); it != m.end()) {
    f = &it->second;
  } else if (auto k = rawNames_[t].find(raw); k != rawNames_[t].end()) {
    f = k->second;
  } else {
    f = scrubbed(m, telemetry::ScrubMetricNameComponent(raw), t);
    if (f != nullptr && rawNames_[t].size() < caps_[t]) rawNames_[t].emplace(std::string(raw), f);
  }
  if (f != nullptr) {
    recent.raw.assign(raw);
    recent.entry = f;
  }
  return f;
}

QueryMetrics::TagMap::value_type* QueryMetrics::tagEntry(const digest::Tag& raw, bool* counted) {
  // The name's length first: no two tags share a key.
  const size_t nameLen = raw.Name.size();
  rawTagKey_.assign(reinterpret_cast<const char*>(&nameLen), sizeof nameLen);
  rawTagKey_.append(raw.Name).append(raw.Value);
  auto k = rawTags_.find(rawTagKey_);
  if (k != rawTags_.end()) {
    *counted = true;
    return k->second;
  }
  digest::Tag key{telemetry::ScrubMetricNameComponent(raw.Name), telemetry::ScrubMetricNameComponent(raw.Value)};
  *counted = !key.Name.empty() && !key.Value.empty();
  if (!*counted) return nullptr;
  TagMap::value_type* entry = nullptr;
  auto it = tags_.find(key);
  if (it != tags_.end()) {
    entry = &*it;
  } else if (hasRoom(tags_.size(), kTag)) {
    entry = &*tags_.emplace(std::move(key), familyStats{}).first;
  } else {
    // The table is full: the tag counts in the rate and the tagged totals only.
    tagRate_->AddTag(key.Name, key.Value, now_);
    return nullptr;
  }
  if (rawTags_.size() < caps_[kTag]) rawTags_.emplace(rawTagKey_, entry);
  return entry;
}

familyStats* QueryMetrics::scrubbed(NameMap& m, std::string name, table t) {
  if (name.empty()) return nullptr;
  auto it = m.find(name);
  if (it != m.end()) return &it->second;
  if (!hasRoom(m.size(), t)) return nullptr;
  return &m[std::move(name)];
}

[[gnu::always_inline]] inline QueryMetrics::statementSlot* QueryMetrics::findStatement(table t, uint64_t id,
                                                                                       std::string_view verb) {
  const size_t n = verb.size();
  statementSet& set = statements_[setOf(id ^ uint64_t{t} << 56 ^ n, kStatementSets)];
  const uint32_t key = statementKey(t, n);
  for (uint8_t w = 0; w < 2; ++w) {
    statementSlot& s = set.way[w];
    if (s.id == id && s.key == key && sameBytes(s.verb, verb.data(), n)) return &s;
  }
  return nullptr;
}

[[gnu::always_inline]] inline QueryMetrics::connectionSlot* QueryMetrics::findConnection(std::string_view db,
                                                                                         std::string_view user,
                                                                                         std::string_view origin) {
  const uint32_t lengths = connectionLengths(db.size(), user.size(), origin.size());
  connectionSet& set = connections_[connectionSetOf(origin, lengths, kConnectionSets)];
  for (uint8_t w = 0; w < 2; ++w) {
    connectionSlot& s = set.way[w];
    if (s.lengths != lengths) continue;
    const char* k = s.bytes.data();
    if (sameBytes(k, db.data(), db.size()) && sameBytes(k + db.size(), user.data(), user.size()) &&
        sameBytes(k + db.size() + user.size(), origin.data(), origin.size())) {
      return &s;
    }
  }
  return nullptr;
}

QueryMetrics::statementSlot& QueryMetrics::statement(table t, uint64_t id, std::string_view verb, bool* fresh) {
  if (statementSlot* s = findStatement(t, id, verb)) {
    *fresh = false;
    return *s;
  }
  const size_t n = verb.size();
  statementSet& set = statements_[setOf(id ^ uint64_t{t} << 56 ^ n, kStatementSets)];
  // The key met last goes first, the one before it second; the second way's
  // key goes.
  settle(set.way[1]);
  set.way[1] = set.way[0];
  statementSlot& s = set.way[0];
  s.pending = pendingCounts{};
  s.id = id;
  s.key = statementKey(t, n);
  std::memcpy(s.verb, verb.data(), n);
  s.family = s.verbEntry = nullptr;
  *fresh = true;
  return s;
}

QueryMetrics::connectionSlot& QueryMetrics::connection(std::string_view db, std::string_view user,
                                                       std::string_view origin, bool* fresh) {
  if (connectionSlot* s = findConnection(db, user, origin)) {
    *fresh = false;
    return *s;
  }
  const uint32_t lengths = connectionLengths(db.size(), user.size(), origin.size());
  connectionSet& set = connections_[connectionSetOf(origin, lengths, kConnectionSets)];
  settle(set.way[1]);
  std::swap(set.way[0], set.way[1]);
  connectionSlot& s = set.way[0];
  s.lengths = lengths;
  s.bytes.assign(db).append(user).append(origin);
  s.db = s.user = s.caller = nullptr;
  *fresh = true;
  return s;
}

void QueryMetrics::connectionEntries(std::string_view db, std::string_view user, std::string_view origin,
                                     familyStats** dbEntry, familyStats** userEntry, familyStats** callerEntry) {
  *dbEntry = settings_.disableDbMetrics ? nullptr : named(databases_, db, kKeyspace);
  *userEntry = settings_.disableUserMetrics ? nullptr : named(users_, user, kUser);
  *callerEntry = settings_.disableCallerMetrics || origin.empty()
                     ? nullptr
                     : named(callers_, netaddr::EndpointHost(origin), kCaller);
}

void QueryMetrics::settle(statementSlot& s) {
  addCounts(queryTotals_, s.pending);
  if (s.family != nullptr) addCounts(*s.family, s.pending);
  if (s.verbEntry != nullptr) addCounts(*s.verbEntry, s.pending);
  s.pending = pendingCounts{};
}

void QueryMetrics::settle(connectionSlot& s) {
  for (familyStats* f : {s.db, s.user, s.caller}) {
    if (f != nullptr) addCounts(*f, s.pending);
  }
  s.pending = pendingCounts{};
}

void QueryMetrics::settleSlots() {
  for (statementSet& set : statements_) {
    for (statementSlot& s : set.way) {
      if (s.key != 0) settle(s);
    }
  }
  for (connectionSet& set : connections_) {
    for (connectionSlot& s : set.way) {
      if (s.lengths != 0) settle(s);
    }
  }
}

void QueryMetrics::addTags(const std::vector<digest::Tag>& tags) {
  bool tagged = false;
  for (const digest::Tag& tag : tags) {
    bool counted = false;
    TagMap::value_type* entry = tagEntry(tag, &counted);
    if (!counted) continue;
    tagged = true;
    if (entry == nullptr) continue;  // counted in the rate already
    tagRate_->AddTag(entry->first.Name, entry->first.Value, now_);
    entries_.push_back(&entry->second);
  }
  // A tagged event counts in the tagged totals even when its tag table is full.
  if (tagged) entries_.push_back(&perTagTotals_);
}

std::string_view QueryMetrics::errorCode(std::string_view error) {
  // Error codes are decimal numbers: scrubbed only when they need it.
  if (telemetry::IsScrubbedMetricNameComponent(error)) return error;
  scrubbedError_ = telemetry::ScrubMetricNameComponent(error);
  return scrubbedError_;
}

[[gnu::always_inline]] inline void QueryMetrics::addOne(const query::QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  const std::string& action = e.Action();
  if (action.empty()) return;
  const int8_t known = kFamilyTableOf[static_cast<unsigned char>(action.front())];
  if (known < 0) return;  // not counted
  const auto t = static_cast<table>(known);
  ++queriesSeen_;
  countedSinceBatch_ = true;
  digestsTruncated_ += e.DigestIsTruncated() ? 1 : 0;
  const rt::Duration duration = e.Duration();
  // A close counts as stats-worthy whatever its duration.
  const bool worthy = t == kClose || (duration > settings_.minimumDuration && !e.IsCursorOp());
  if (worthy) histogram_.Inc(duration);

  // Most events have no tags, warnings, flags or error, and are of a
  // statement and from a connection met before: they count in two slots.
  if (!e.Tags().empty() || e.Warnings() != 0 || e.SlowQueryFlag() || e.BadIndexFlag() || e.NoIndexFlag() ||
      !e.Error().empty()) {
    addToEntries(e, t, duration, worthy);
    return;
  }
  const std::string& verb = e.Verb();
  statementSlot* st = verb.size() <= kVerbBytes ? findStatement(t, e.QueryID(), verb) : nullptr;
  if (st == nullptr) {
    addToEntries(e, t, duration, worthy);
    return;
  }
  connectionSlot* cn = nullptr;
  if (countsConnections_) {
    const std::string* db = &kNoName;
    const std::string* user = &kNoName;
    const std::string* origin = &kNoName;
    if (countsAllConnectionParts_) {
      db = &e.Database();
      user = &e.User();
      origin = &e.Origin();
    } else {
      if (!settings_.disableDbMetrics) db = &e.Database();
      if (!settings_.disableUserMetrics) user = &e.User();
      if (!settings_.disableCallerMetrics) origin = &e.Origin();
    }
    if ((db->size() | user->size() | origin->size()) <= kNameBytes) cn = findConnection(*db, *user, *origin);
    if (cn == nullptr) {
      addToEntries(e, t, duration, worthy);
      return;
    }
  }
  const uint64_t rows = e.AffectedRows();
  const uint64_t textBytes = settings_.enableSqlBytesMetrics && (t == kQuery || t == kPrepare) ? e.Text().size() : 0;
  const pendingCounts c{worthy ? 1u : 0u, worthy ? static_cast<uint64_t>(duration.count()) : 0, rows, textBytes};
  addCounts(st->pending, c);
  if (cn != nullptr) addCounts(cn->pending, c);
}

void QueryMetrics::Add(const query::QueryEvent& e) { addOne(e); }

void QueryMetrics::Add(const std::vector<query::QueryEventPtr>& batch) {
  const query::QueryEventPtr* p = batch.data();
  const query::QueryEventPtr* const end = p + batch.size();
  for (; p != end; ++p) {
    // What query::PrefetchAhead asks for, unrolled.
    if (end - p > static_cast<ptrdiff_t>(query::kEventPrefetchAhead)) {
      const auto* ahead = reinterpret_cast<const char*>(p[query::kEventPrefetchAhead].get());
      __builtin_prefetch(ahead - 64, 1);
#pragma GCC unroll 16
      for (size_t off = 0; off < query::kEventReadBytes; off += 64) __builtin_prefetch(ahead + off, 0);
    }
    addOne(**p);
  }
}

void QueryMetrics::addToEntries(const query::QueryEvent& e, table t, rt::Duration duration, bool worthy) {
  FamilyMap& fam = t == kQuery     ? familyQuery_
                   : t == kExecute ? familyExecute_
                   : t == kPrepare ? familyPrepare_
                                   : familyClose_;
  // The entries are looked up (and made) in this order: the family, the
  // keyspace, the user, the client host, the verb, the tags. Those not in a
  // slot go to entries_, with the totals.
  entries_.clear();
  const uint64_t id = e.QueryID();
  const std::string& verb = e.Verb();
  statementSlot* st = nullptr;
  bool freshStatement = false;
  if (verb.size() <= kVerbBytes) {
    st = &statement(t, id, verb, &freshStatement);
    if (freshStatement) st->family = family(fam, id, t);
  } else {
    entries_.push_back(&queryTotals_);
    if (familyStats* f = family(fam, id, t)) entries_.push_back(f);
  }
  connectionSlot* cn = nullptr;
  if (countsConnections_) {
    const std::string_view db = settings_.disableDbMetrics ? std::string_view() : std::string_view(e.Database());
    const std::string_view user = settings_.disableUserMetrics ? std::string_view() : std::string_view(e.User());
    const std::string_view origin =
        settings_.disableCallerMetrics ? std::string_view() : std::string_view(e.Origin());
    if (db.size() <= kNameBytes && user.size() <= kNameBytes && origin.size() <= kNameBytes) {
      bool fresh = false;
      cn = &connection(db, user, origin, &fresh);
      if (fresh) connectionEntries(db, user, origin, &cn->db, &cn->user, &cn->caller);
    } else {
      familyStats* dims[3];
      connectionEntries(db, user, origin, &dims[0], &dims[1], &dims[2]);
      for (familyStats* f : dims) {
        if (f != nullptr) entries_.push_back(f);
      }
    }
  }
  if (st == nullptr) {
    if (familyStats* f = named(verbs_, verb, kVerb)) entries_.push_back(f);
  } else if (freshStatement) {
    st->verbEntry = named(verbs_, verb, kVerb);
  }
  const std::vector<digest::Tag>& tags = e.Tags();
  const bool explain = !tags.empty() && isExplain(tags);
  if (!tags.empty() && !explain && !settings_.disableTagging) addTags(tags);

  eventFigures fig;
  fig.worthy = worthy;
  fig.explain = explain;
  fig.duration = duration.count();
  fig.affectedRows = e.AffectedRows();
  if (settings_.enableSqlBytesMetrics && (t == kQuery || t == kPrepare)) fig.textBytes = e.Text().size();
  if (!explain) {
    fig.warnings = e.Warnings();
    fig.slow = e.SlowQueryFlag();
    fig.badIndex = e.BadIndexFlag();
    fig.noIndex = e.NoIndexFlag();
    if (!e.Error().empty()) fig.code = errorCode(e.Error());
  }
  // An event that adds only to the four counters a slot sums adds to its
  // slots; the others add to every entry at once.
  if (fig.warnings == 0 && !fig.slow && !fig.badIndex && !fig.noIndex && fig.code.empty()) {
    const pendingCounts c{worthy ? 1u : 0u, worthy ? static_cast<uint64_t>(fig.duration) : 0, fig.affectedRows,
                          fig.textBytes};
    if (st != nullptr) addCounts(st->pending, c);
    if (cn != nullptr) addCounts(cn->pending, c);
  } else {
    if (st != nullptr) {
      entries_.push_back(&queryTotals_);
      for (familyStats* f : {st->family, st->verbEntry}) {
        if (f != nullptr) entries_.push_back(f);
      }
    }
    if (cn != nullptr) {
      for (familyStats* f : {cn->db, cn->user, cn->caller}) {
        if (f != nullptr) entries_.push_back(f);
      }
    }
  }
  for (familyStats* f : entries_) addTo(*f, fig);
}

telemetry::Sample QueryMetrics::batch(ts::Ts stamp) {
  settleSlots();
  const uint64_t f = settings_.subsamplingScalingFactor;
  const std::string& ht = settings_.hostType;
  telemetry::Sample s;
  s.Host = settings_.hostID;
  s.Timestamp = stamp;
  for (auto& [id, v] : familyQuery_) addSpecimens("host.queries.q." + hex16(id), true, v, s, f, ht);
  for (auto& [id, v] : familyExecute_) addSpecimens("host.queries.e." + hex16(id), true, v, s, f, ht);
  for (auto& [id, v] : familyPrepare_) addSpecimens("host.queries.p." + hex16(id), true, v, s, f, ht);
  for (auto& [id, v] : familyClose_) addSpecimens("host.queries.c." + hex16(id), true, v, s, f, ht);
  // Totals without a stats-worthy event keep their other counters for later.
  if (queryTotals_.Count > 0) addSpecimens("host.totals.queries", true, queryTotals_, s, f, ht);
  for (auto& [name, v] : databases_) addSpecimens("host.dbs." + name, false, v, s, f, ht);
  for (auto& [name, v] : users_) addSpecimens("host.users." + name, false, v, s, f, ht);
  for (auto& [name, v] : verbs_) addSpecimens("host.verbs." + name, false, v, s, f, ht);
  for (auto& [name, v] : callers_) addSpecimens("host.callers." + name, false, v, s, f, ht);
  for (auto& [tag, v] : tags_) addSpecimens("host.queries.tagged." + tag.Name + "." + tag.Value, false, v, s, f, ht);
  if (perTagTotals_.Count > 0) addSpecimens("host.totals.queries.tagged", false, perTagTotals_, s, f, ht);
  histogram_.AddSpecimen(s);
  histogram_.Reset();
  const std::string agent = "agents." + settings_.queryAgentMetricName;
  s.Put(agent + ".tags.avg_tput", tagRate_->RateDetector().ReportedRate(), telemetry::kGauge);
  s.Put(agent + ".queries.tput", static_cast<double>(queriesSeen_), telemetry::kCumulative);
  s.Put("host.totals.queries.digest_truncated.tput", static_cast<double>(digestsTruncated_), telemetry::kCumulative);
  countedSinceBatch_ = false;
  return s;
}

std::optional<telemetry::Sample> QueryMetrics::Second(rt::WallTime t) {
  now_ = unixSecond(t);
  if (familyQuery_.empty() && familyExecute_.empty() && familyPrepare_.empty() && familyClose_.empty() &&
      !settings_.dryRun) {
    return std::nullopt;
  }
  return batch(now_);
}

std::optional<telemetry::Sample> QueryMetrics::Flush(rt::WallTime t) {
  if (!countedSinceBatch_) return std::nullopt;
  return batch(unixSecond(t));
}

void QueryMetrics::Minute(rt::WallTime t) {
  log::Debugln("minute ticker", unixSecond(t));
  // What the slots hold counts in the entries' Count before idle ones go.
  settleSlots();
  removeIdle(familyQuery_);
  removeIdle(familyExecute_);
  removeIdle(familyPrepare_);
  removeIdle(familyClose_);
  removeIdle(verbs_);
  removeIdle(tags_);
  removeIdle(databases_);
  removeIdle(users_);
  removeIdle(callers_);
  // The raw names may point at entries that just went.
  for (RawNameMap& known : rawNames_) known.clear();
  for (recentNames& recent : recentNames_) {
    for (recentName& r : recent) r.entry = nullptr;
  }
  // So may the slots.
  for (statementSet& set : statements_) set = statementSet{};
  for (connectionSet& set : connections_) {
    for (connectionSlot& s : set.way) {
      s.lengths = 0;
      s.db = s.user = s.caller = nullptr;
    }
  }
  rawTags_.clear();
  warned_.fill(false);
}

size_t QueryMetrics::FamilyCount() const {
  return familyQuery_.size() + familyExecute_.size() + familyPrepare_.size() + familyClose_.size();
}

size_t QueryMetrics::DimensionCount() const {
  return databases_.size() + users_.size() + callers_.size() + verbs_.size() + tags_.size();
}

}  // namespace qx::queryagent
