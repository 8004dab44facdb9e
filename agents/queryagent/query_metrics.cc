#include "agents/queryagent/query_metrics.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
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
}

void histogram::Inc(rt::Duration d) {
  if (d <= std::chrono::microseconds(1)) return;
  for (band& b : bands_) {
    if (d <= b.max) {
      ++b.count;
      return;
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

QueryMetrics::FamilyMap* QueryMetrics::familyOf(char kind, table* t) {
  switch (kind) {
    case 'q': *t = kQuery; return &familyQuery_;
    case 'e': *t = kExecute; return &familyExecute_;
    case 'p': *t = kPrepare; return &familyPrepare_;
    case 'c': *t = kClose; return &familyClose_;
    default: return nullptr;
  }
}

void QueryMetrics::addDimensions(const query::QueryEvent& e) {
  if (!settings_.disableDbMetrics) {
    if (familyStats* f = named(databases_, e.Database(), kKeyspace)) entries_.push_back(f);
  }
  if (!settings_.disableUserMetrics) {
    if (familyStats* f = named(users_, e.User(), kUser)) entries_.push_back(f);
  }
  if (!settings_.disableCallerMetrics && !e.Origin().empty()) {
    if (familyStats* f = named(callers_, netaddr::EndpointHost(e.Origin()), kCaller)) entries_.push_back(f);
  }
  if (familyStats* f = named(verbs_, e.Verb(), kVerb)) entries_.push_back(f);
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

void QueryMetrics::Add(const query::QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  const std::string& action = e.Action();
  const char kind = action.empty() ? '\0' : action.front();
  table t = kQuery;
  FamilyMap* fam = familyOf(kind, &t);
  if (fam == nullptr) return;
  const rt::Duration duration = e.Duration();
  // A close counts as stats-worthy whatever its duration.
  const bool worthy = kind == 'c' || (duration > settings_.minimumDuration && !e.IsCursorOp());

  entries_.clear();
  entries_.push_back(&queryTotals_);
  if (familyStats* f = family(*fam, e.QueryID(), t)) entries_.push_back(f);
  ++queriesSeen_;
  if (e.DigestIsTruncated()) ++digestsTruncated_;
  countedSinceBatch_ = true;
  addDimensions(e);
  const std::vector<digest::Tag>& tags = e.Tags();
  const bool explain = isExplain(tags);
  if (!tags.empty() && !explain && !settings_.disableTagging) addTags(tags);

  if (worthy) histogram_.Inc(duration);
  eventFigures fig;
  fig.worthy = worthy;
  fig.explain = explain;
  fig.duration = duration.count();
  fig.affectedRows = e.AffectedRows();
  if (settings_.enableSqlBytesMetrics && (kind == 'q' || kind == 'p')) fig.textBytes = e.Text().size();
  if (!explain) {
    fig.warnings = e.Warnings();
    fig.slow = e.SlowQueryFlag();
    fig.badIndex = e.BadIndexFlag();
    fig.noIndex = e.NoIndexFlag();
    if (!e.Error().empty()) fig.code = errorCode(e.Error());
  }
  for (familyStats* f : entries_) addTo(*f, fig);
}

telemetry::Sample QueryMetrics::batch(ts::Ts stamp) {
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
