/*
 * Defines the process-wide option variables and registers each AgentOptions field under its name
 * and help text, with bounds on the numeric ones. Five templated add functions list every option
 * once, and the same list is walked by two registries: RangedRegistry, which appends an option's
 * range to its help before passing it to config::Config, and OneOptionSetter, which parses the
 * text of a single named option. kRanges holds the bounds. RangeText, InRange and ValueText pick
 * their branch with std::visit on the type of the member pointer each range holds. kSensitive
 * lists the options whose values the configuration masks.
 */
#include "agents/snifferagent/agent_options.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/digest/digest.h"
#include "core/gofmt/gofmt.h"
#include "log/log.h"

namespace qx::snifferagent {

config::Config Config;
AgentOptions Options;
std::vector<std::string> DigestPrefixes = {"temp_", "tmp_"};
bool SnifferReportIncompletePayload = false;

// RegisterOptions passes this whole list to cfg.Hide before any option is added, so each entry is
// matched against the names used in the add functions below.
const std::vector<std::string> kHiddenOptions = {
    "build-version",        "robust-rate",          "robust-timeout",       "dump-file",
    "license",              "help-secret",          "fetch-config",         "profiling",
    "query-log",            "query-log-buffer-size", "pid-dir",             "mysql-metrics-uri",
    "disable-tagging",      "disable-db-metrics",   "disable-user-metrics", "disable-caller-metrics",
    "sample-batch-size",    "max-sample-length",    "samples-per-interval", "sample-distribution-factor",
    "capture-mode",         "capture-subsampling",  "subsample-scaling",    "tag-with-conn-id-level",
    "block-fanout",         "override-os-certs",    "digest-stopwords",     "query-audit-pattern",
    "enable-audit-first-filter", "autolimit-digest-rate", "binding-add-interfaces",
};

namespace {

// tag-delimiters: at most two bytes, padded with spaces to two characters.
class TagDelimitersValue : public config::Value {
 public:
  // Wraps digest::delimitersFlag so that tag-delimiters parses through it while its result lands
  // in the string the caller points at.
  explicit TagDelimitersValue(std::string* target) : flag_(target) {}
  rt::Error Set(const std::string& text) override { return flag_.Set(text); }
  std::string String() const override { return flag_.String(); }

 private:
  // Does the parsing and the two-character padding, and writes into the target string given to the
  // constructor.
  digest::delimitersFlag flag_;
};

// The program, its metrics and its peers.
template <class Registry>
void addAgentOptions(Registry& cfg, AgentOptions& o) {
  // Templated on the registry so that RangedRegistry and OneOptionSetter walk exactly the same
  // calls; each call's argument type picks the Add overload and, through it, the value parser.
  cfg.Add(&o.build_version, "build-version", "Print the packages and versions in this build");
  cfg.Add(&o.license, "license", "Print the usage terms of this program");
  cfg.Add(&o.tag_with_conn_id_level, "tag-with-conn-id-level", "Tag each query with its connection id");
  cfg.Add(&o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&o.disable_caller_metrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  // robust_rate is a double and robust_timeout a duration, so their bounds come from the Floats
  // and Durations entries of kRanges.
  cfg.Add(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&o.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  cfg.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  cfg.Add(&o.aggr_uri, "aggr-uri", "The URI of the Tarnwick qx-aggregator agent");
  cfg.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.api_uri, "api-uri", "The URI of the Tarnwick API");
  cfg.Add(&o.override_os_certs, "override-os-certs", "Use embedded CA certificates instead of the ones supplied by the OS");
  cfg.Add(&o.aggr_bin_proto, "aggr-bin-proto", "Use the binary protocol when sending to qx-aggregator");
  cfg.Add(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  cfg.Add(&o.api_token, "api-token", "The token to use for API communications");
  cfg.Add(&o.query_obfuscation, "query-obfuscation", gofmt::Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
}

// Capture: the source, the capture handle and what it tracks.
template <class Registry>
void addCaptureOptions(Registry& cfg, AgentOptions& o) {
  cfg.Add(&o.dump_file, "dump-file", "Read from this tcpdump file");
  cfg.Add(&o.capture_device, "capture-device", "device to listen on; 'any' will listen on all in Linux");
  cfg.Add(&o.capture_mode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  cfg.Add(&o.capture_buflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  cfg.Add(&o.capture_snaplen, "capture-snaplen", "Maximum snapshot length to capture");
  cfg.Add(&o.capture_timeout, "capture-timeout", "Maximum time to wait before emptying capture buffer");
  cfg.Add(&o.support_ipv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  cfg.Add(&o.vlan_level, "vlan-level", "Support this many VLAN tags in a packet");
  cfg.Add(&o.vlan_id, "vlan-id", "The first VLAN header should match this id");
  cfg.Add(&o.binding_add_interfaces, "binding-add-interfaces",
          "Comma separated additional bind strings formatted as interfaceRegex:port");
  cfg.Add(&o.max_conn, "max-conn", "Track at most this many connections");
  cfg.Add(&o.binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  // Capture keeps one connection in 2**n; with the bound of 8 in kRanges, the sparsest setting
  // keeps 1 connection in 256.
  cfg.Add(&o.capture_subsampling, "capture-subsampling", "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  cfg.Add(&o.subsample_scaling, "subsample-scaling", "Adjust stats to subsampling frequency");
}

// Logging, profiling, configuration, the query log and the run's files
// (tag-delimiters and stream-length-limit come among them).
template <class Registry>
void addFileOptions(Registry& cfg, AgentOptions& o) {
  cfg.Add(&o.log_dir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  // The help names levels 0, 1 and 6 through log::LevelString; RangedRegistry then appends the
  // accepted range, 0 to 7.
  cfg.Add(&o.log_level, "log-level",
          gofmt::Sprintf("Logging level (%s, %s, ... %s)", log::LevelString(0), log::LevelString(1), log::LevelString(6)));
  cfg.Add(&o.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&o.profiling, "profiling", "Run-time profiling: <type>/<interval>, e.g. cpu/30s");
  cfg.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.help_secret, "help-secret", "Print all configuration options");
  cfg.Add(&o.query_log, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
  cfg.Add(&o.query_log_buffer_size, "query-log-buffer-size", "Buffer size, in bytes, for the query log.");
  // Registered as an owned Value rather than a field pointer, so OneOptionSetter handles it
  // through its unique_ptr overload.
  cfg.Add(std::make_unique<TagDelimitersValue>(&o.tag_delimiters), "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  cfg.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.stream_length_limit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
}

// Digests, samples and their filters.
template <class Registry>
void addQueryOptions(Registry& cfg, AgentOptions& o) {
  cfg.Add(&o.disable_sampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(&o.query_comment_pattern, "query-comment-pattern",
          "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp describing desired "
          "part of comment.");
  // -1 is the lower bound here, which is why this Int entry starts below zero while the two sample
  // lengths start at 0.
  cfg.Add(&o.max_digest_length, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&o.max_sample_length, "max-sample-length", "Max length for queries to be captured (0=infinite)");
  cfg.Add(&o.max_important_sample_length, "max-important-sample-length",
          "Max length for important queryies to be captured (0=infinite)");
  cfg.Add(&o.mysql_metrics_uri, "mysql-metrics-uri", "The URI of the Tarnwick qx-mysql-metrics agent (DEPRECATED)");
  cfg.Add(&o.run_dir, "run-dir", "Base run directory for Tarnwick's agents");
  cfg.Add(&o.sample_interval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  cfg.Add(&o.sample_min_family_time, "sample-min-family-time", "Minimum total family time in seconds to consider for sampling");
  cfg.Add(&o.max_sample_slots, "max-sample-slots", "Max number of families to simultaneously keep sample data for");
  cfg.Add(&o.max_query_slots, "max-query-slots", "Max number of query digests to remember");
  cfg.Add(&o.digest_pfx_collapse, "digest-pfx-collapse",
          "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier");
  cfg.Add(&o.digest_stopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation");
  cfg.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified defaults to all queries. "
          "Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
          "queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&o.query_audit_pattern, "query-audit-pattern",
          "Regular expression describing the queries that should be audited. Queries that match this pattern will be "
          "sampled at the first occurrence.");
  cfg.Add(&o.tag_blacklist, "tag-blacklist", "List of comma separated tags to be ignored");
  cfg.Add(&o.enable_audit_first_filter, "enable-audit-first-filter", "Enable the audit-first query sample filter");
}

// Decoding side by side, the digest queue and its rate, the fan-out, dry
// runs and debugging.
template <class Registry>
void addPipelineOptions(Registry& cfg, AgentOptions& o) {
  // Bounded only from above (AtMost), so 0 and negative values pass InRange.
  cfg.Add(&o.num_procs, "num-procs", "set the number of processors that decode connections side by side (capture-mode async or auto)");
  cfg.Add(&o.digest_queue_size, "digest-queue-size",
          "The number of query digests to queue for sending to the api at a time. If more queries than this are seen "
          "in a second they will be discarded, and we will try to send the digest the next time we see the query.");
  cfg.Add(&o.block_fanout, "block-fanout",
          "If set, don't let the fanout task drop query events when the downstream channel is full.");
  cfg.Add(&o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(&o.debug_queries, "debug-queries", "csv list of query ids to debug");
  cfg.Add(&o.max_avg_digest_rate, "max-avg-digest-rate", "Maximum number of digests to send on average");
  cfg.Add(&o.autolimit_digest_rate, "autolimit-digest-rate", "Automatically set digest levels to limit digest rate");
}

// Every option of the table, in registration order (the order --help lists
// them in), on a registry that has config::Config's Add overloads.
template <class Registry>
void addOptions(Registry& cfg, AgentOptions& o) {
  // This order is both the help's listing order and the order in which OneOptionSetter visits each
  // option.
  addAgentOptions(cfg, o);
  addCaptureOptions(cfg, o);
  addFileOptions(cfg, o);
  addQueryOptions(cfg, o);
  addPipelineOptions(cfg, o);
}

}  // namespace

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Each helper builds an OptionRange aggregate; the member pointer's type selects the alternative
// of Field that std::visit later dispatches on.
OptionRange Ints(const char* name, int64_t AgentOptions::*f, int64_t lo, int64_t hi) { return {name, f, lo, hi}; }
// INT64_MIN as lo marks "no lower bound"; RangeText tests for exactly this value to print "at most
// hi".
OptionRange AtMost(const char* name, int64_t AgentOptions::*f, int64_t hi) {
  return {name, f, std::numeric_limits<int64_t>::min(), hi};
}
// The bounds stay int64_t; InRange casts them to uint64_t before comparing, which is exact for the
// non-negative bounds used here.
OptionRange Uints(const char* name, uint64_t AgentOptions::*f, int64_t lo, int64_t hi) { return {name, f, lo, hi}; }
// Floats leave lo and hi at 0 and fill flo and fhi, the only bounds the double branches read.
OptionRange Floats(const char* name, double AgentOptions::*f, double lo, double hi) { return {name, f, 0, 0, lo, hi}; }
// Stores nanosecond counts, so hours(1) becomes 3,600,000,000,000 and milliseconds(100) becomes
// 100,000,000.
OptionRange Durations(const char* name, nanoseconds AgentOptions::*f, nanoseconds lo, nanoseconds hi) {
  return {name, f, lo.count(), hi.count()};
}

// The longest query text the decoder can hand over (its largest
// decompressed body): a longer length limit never applies.
constexpr int64_t kMaxTextLength = 256 << 20;

// Why each range is what it is:
// - slow-query-time: events last at most 1 s; an hour is past any use.
// - robust-rate, robust-timeout: the failure rate the runner tolerates and
//   for how long; below 100 ms the average has no room to settle.
// - capture-buflen: libpcap's ring, reserved by the kernel when the capture
//   starts (each lane of a device has one, all within the larger of it and
//   32 MiB): 64 KiB to 1 GiB.
// - capture-snaplen: enough for the headers of a tagged IPv6 segment, up
//   to libpcap's largest snapshot.
// - capture-timeout: milliseconds the kernel may hold packets back.
// - vlan-level: each level repeats the whole filter; real networks stack two.
// - vlan-id: a VLAN id has 12 bits.
// - max-conn, max-query-slots: tables that grow as they fill.
// - capture-subsampling: the filter tests at most 8 client-port bits.
// - log-max-size (MB), log-max-backups, log-level: the log's own bounds.
// - query-log-buffer-size: held in memory; 0 or less is the 4096 default.
// - stream-length-limit: a 4 MiB frame body is a few thousand segments.
// - max-digest-length (-1: no limit), max-sample-length and
//   max-important-sample-length (0: no limit): lengths of texts.
// - sample-interval, sample-min-family-time: seconds; a day is past any use.
// - max-sample-slots: the largest sketch the sampling filters accept.
// - num-procs: 0 or less is every processor.
// - digest-queue-size: new digests a second, all sent in one request.
// - max-avg-digest-rate: digests a second.
const std::vector<OptionRange> kRanges = {
    Durations("slow-query-time", &AgentOptions::slow_query_time, nanoseconds::zero(), hours(1)),
    Floats("robust-rate", &AgentOptions::robust_rate, 0.001, 1000),
    Durations("robust-timeout", &AgentOptions::robust_timeout, milliseconds(100), hours(1)),
    Ints("capture-buflen", &AgentOptions::capture_buflen, 64 << 10, 1 << 30),
    Ints("capture-snaplen", &AgentOptions::capture_snaplen, 256, 262144),
    Ints("capture-timeout", &AgentOptions::capture_timeout, 0, 60000),
    Ints("vlan-level", &AgentOptions::vlan_level, 0, kMaxVlanLevel),
    Ints("vlan-id", &AgentOptions::vlan_id, 0, 4095),
    Ints("max-conn", &AgentOptions::max_conn, 1, 1000000),
    Uints("capture-subsampling", &AgentOptions::capture_subsampling, 0, kMaxCaptureSubsampling),
    Ints("log-level", &AgentOptions::log_level, 0, 7),
    Ints("log-max-size", &AgentOptions::log_max_size, 0, 100000),
    Ints("log-max-backups", &AgentOptions::log_max_backups, 0, 1000),
    AtMost("query-log-buffer-size", &AgentOptions::query_log_buffer_size, kMaxQueryLogBufferSize),
    Ints("stream-length-limit", &AgentOptions::stream_length_limit, 1, 10000),
    Ints("max-digest-length", &AgentOptions::max_digest_length, -1, kMaxTextLength),
    Ints("max-sample-length", &AgentOptions::max_sample_length, 0, kMaxTextLength),
    Ints("max-important-sample-length", &AgentOptions::max_important_sample_length, 0, kMaxTextLength),
    Floats("sample-interval", &AgentOptions::sample_interval, 0, 86400),
    Floats("sample-min-family-time", &AgentOptions::sample_min_family_time, 0, 86400),
    Ints("max-sample-slots", &AgentOptions::max_sample_slots, 1, kMaxSampleSlotsLimit),
    Ints("max-query-slots", &AgentOptions::max_query_slots, 1, 1000000),
    AtMost("num-procs", &AgentOptions::num_procs, kMaxNumProcs),
    Ints("digest-queue-size", &AgentOptions::digest_queue_size, 1, 10000),
    Floats("max-avg-digest-rate", &AgentOptions::max_avg_digest_rate, 0, 1000000),
};

// The registry of RegisterOptions: every bounded option's help text ends
// with its range.
struct RangedRegistry {
  // A reference: the registry forwards into a Config that the caller owns and that must outlive
  // it.
  config::Config& cfg;
  template <class V>
  void Add(V&& v, const std::string& name, const std::string& usage) {
    // The range is looked up on every Add. Options with no entry keep their usage unchanged, and
    // max-conn's help, for example, ends with " (1 to 1000000)".
    const OptionRange* r = FindOptionRange(name);
    cfg.Add(std::forward<V>(v), name, r == nullptr ? usage : usage + " (" + RangeText(*r) + ")");
  }
};

}  // namespace

// Returns the static table itself, in the order of kRanges.
const std::vector<OptionRange>& OptionRanges() { return kRanges; }

// Linear scan by exact name. Names without a range, such as "api-token", give nullptr.
const OptionRange* FindOptionRange(const std::string& name) {
  for (const OptionRange& r : kRanges) {
    if (name == r.name) return &r;
  }
  return nullptr;
}

// T is the pointee type of the held member pointer, obtained without an AgentOptions instance.
// Doubles print flo and fhi, and durations are wrapped in gofmt::Duration so that they print in
// duration form. Integers print "at most hi" when lo is INT64_MIN: query-log-buffer-size, for
// example, gives "at most 67108864".
std::string RangeText(const OptionRange& r) {
  return std::visit(
      [&](auto field) -> std::string {
        using T = std::remove_reference_t<decltype(std::declval<AgentOptions>().*field)>;
        if constexpr (std::is_same_v<T, double>) {
          return gofmt::Sprintf("%v to %v", r.flo, r.fhi);
        } else if constexpr (std::is_same_v<T, nanoseconds>) {
          return gofmt::Sprintf("%v to %v", gofmt::Duration{r.lo}, gofmt::Duration{r.hi});
        } else {
          if (r.lo == std::numeric_limits<int64_t>::min()) return gofmt::Sprintf("at most %d", r.hi);
          return gofmt::Sprintf("%d to %d", r.lo, r.hi);
        }
      },
      r.field);
}

// Both bounds are inclusive. For durations the count is compared with lo and hi, and for unsigned
// fields the bounds are cast to uint64_t so that both sides of each comparison are unsigned.
bool InRange(const OptionRange& r, const AgentOptions& o) {
  return std::visit(
      [&](auto field) {
        const auto& v = o.*field;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          // A NaN fails both comparisons, so it is never in range.
          return v >= r.flo && v <= r.fhi;  // false for NaN
        } else if constexpr (std::is_same_v<T, nanoseconds>) {
          return v.count() >= r.lo && v.count() <= r.hi;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return v >= static_cast<uint64_t>(r.lo) && v <= static_cast<uint64_t>(r.hi);
        } else {
          return v >= r.lo && v <= r.hi;
        }
      },
      r.field);
}

// Formats the held value the way the option's text form shows it.
std::string ValueText(const OptionRange& r, const AgentOptions& o) {
  return std::visit(
      [&](auto field) -> std::string {
        const auto& v = o.*field;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          // 'g' with precision -1 gives the shortest text that reads back to the same double, e.g.
          // 0.001 rather than 0.0010000000.
          return gofmt::FormatFloat(v, 'g', -1, 64);
        } else if constexpr (std::is_same_v<T, nanoseconds>) {
          return gofmt::DurationString(v.count());
        } else {
          return std::to_string(v);
        }
      },
      r.field);
}

// Goes through RangedRegistry so that slow-query-time's help also ends with its range from
// kRanges.
void RegisterSlowQueryTime(config::Config& cfg, AgentOptions& o) {
  RangedRegistry{cfg}.Add(&o.slow_query_time, "slow-query-time",
                          "If response time is higher than slow-query-time, flag query as Slow");
}

// Hide runs first, before any option exists, and the options are then added in addOptions order
// with their ranges appended to their help.
void RegisterOptions(config::Config& cfg, AgentOptions& o) {
  cfg.Hide(kHiddenOptions);
  RangedRegistry registry{cfg};
  addOptions(registry, o);
}

namespace {

// Sets one named option from text with the value kind it is registered with.
struct OneOptionSetter {
  // name and text are references to SetOptionText's arguments, so a setter lives only for that
  // call.
  const std::string& name;
  const std::string& text;
  // Becomes true when some Add call carries the requested name.
  bool found = false;
  // Holds the parse error of the matching option, or stays empty when nothing matched or the parse
  // succeeded.
  rt::Error err;

  // Non-matching names return at once, so only the named field can be written.
  void set(config::Value& v, const std::string& n) {
    if (n != name) return;
    found = true;
    err = v.Set(text);
  }
  // Each overload wraps the field in the same config Value kind the configuration uses for that
  // type, so text parses as it would from a layer. The Value is a local that lives only for this
  // call.
  void Add(bool* p, const std::string& n, const std::string&) {
    config::BoolValue v(p);
    set(v, n);
  }
  void Add(int64_t* p, const std::string& n, const std::string&) {
    config::Int64Value v(p);
    set(v, n);
  }
  void Add(uint64_t* p, const std::string& n, const std::string&) {
    config::Uint64Value v(p);
    set(v, n);
  }
  void Add(double* p, const std::string& n, const std::string&) {
    config::Float64Value v(p);
    set(v, n);
  }
  void Add(std::chrono::nanoseconds* p, const std::string& n, const std::string&) {
    config::DurationValue v(p);
    set(v, n);
  }
  void Add(std::string* p, const std::string& n, const std::string&) {
    config::StringValue v(p);
    set(v, n);
  }
  // For Values the caller built itself; they are set in place.
  void Add(config::Value* v, const std::string& n, const std::string&) { set(*v, n); }
  // Receives the TagDelimitersValue that addFileOptions creates; it is destroyed when this call
  // returns, and its parsed result is already in the target string.
  void Add(std::unique_ptr<config::Value> v, const std::string& n, const std::string&) { set(*v, n); }
};

}  // namespace

// Visits slow-query-time first, then every option through addOptions, and keeps going after a
// match. No range is checked here: a value can parse and still fail InRange. An unknown name
// leaves known false and returns the empty error.
rt::Error SetOptionText(AgentOptions& o, const std::string& name, const std::string& text, bool* known) {
  OneOptionSetter setter{name, text, false, {}};
  setter.Add(&o.slow_query_time, "slow-query-time", "");
  addOptions(setter, o);
  if (known != nullptr) *known = setter.found;
  return setter.err;
}

namespace {
// The Secret value tells cfg.MarkSensitive how to mask each option: the token as a whole, and only
// the userinfo part of the two URIs.
const std::pair<const char*, config::Secret> kSensitive[] = {
    {"api-token", config::Secret::kWhole},
    {"proxy-uri", config::Secret::kUserinfo},
    {"api-uri", config::Secret::kUserinfo},
};
}  // namespace

// Marks the three options in kSensitive, in table order.
void MarkSensitiveOptions(config::Config& cfg) {
  for (const auto& [name, how] : kSensitive) cfg.MarkSensitive(name, how);
}

// Tests only membership in kSensitive and does not consult any Config.
bool IsSensitiveOption(const std::string& name) {
  return std::any_of(std::begin(kSensitive), std::end(kSensitive), [&](const auto& s) { return name == s.first; });
}

}  // namespace qx::snifferagent
