#include "agents/snifferagent/agent_options.h"

#include <memory>

#include "core/digest/digest.h"
#include "core/gofmt/gofmt.h"
#include "log/log.h"

namespace qx::snifferagent {

config::Config Config;
AgentOptions Options;
std::vector<std::string> DigestPrefixes = {"temp_", "tmp_"};
bool SnifferReportIncompletePayload = false;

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
  explicit TagDelimitersValue(std::string* target) : flag_(target) {}
  rt::Error Set(const std::string& text) override { return flag_.Set(text); }
  std::string String() const override { return flag_.String(); }

 private:
  digest::delimitersFlag flag_;
};

// Every option of the table, in registration order, on a registry that has
// config::Config's Add overloads.
template <class Registry>
void addOptions(Registry& cfg, AgentOptions& o) {
  cfg.Add(&o.build_version, "build-version", "Print the packages and versions in this build");
  cfg.Add(&o.license, "license", "Print the usage terms of this program");
  cfg.Add(&o.tag_with_conn_id_level, "tag-with-conn-id-level", "Tag each query with its connection id");
  cfg.Add(&o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&o.disable_caller_metrics, "disable-caller-metrics", "Disable per-host metrics for queries");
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
  cfg.Add(&o.capture_subsampling, "capture-subsampling", "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  cfg.Add(&o.subsample_scaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  cfg.Add(&o.log_dir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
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
  cfg.Add(std::make_unique<TagDelimitersValue>(&o.tag_delimiters), "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  cfg.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.stream_length_limit, "stream-length-limit",
          "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  cfg.Add(&o.disable_sampling, "disable-sampling", "Do not take full-text samples of queries");
  cfg.Add(&o.query_comment_pattern, "query-comment-pattern",
          "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp describing desired "
          "part of comment.");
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

}  // namespace

void RegisterSlowQueryTime(config::Config& cfg, AgentOptions& o) {
  cfg.Add(&o.slow_query_time, "slow-query-time", "If response time is higher than slow-query-time, flag query as Slow");
}

void RegisterOptions(config::Config& cfg, AgentOptions& o) {
  cfg.Hide(kHiddenOptions);
  addOptions(cfg, o);
}

namespace {

// Sets one named option from text with the value kind it is registered with.
struct OneOptionSetter {
  const std::string& name;
  const std::string& text;
  bool found = false;
  rt::Error err;

  void set(config::Value& v, const std::string& n) {
    if (n != name) return;
    found = true;
    err = v.Set(text);
  }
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
  void Add(config::Value* v, const std::string& n, const std::string&) { set(*v, n); }
  void Add(std::unique_ptr<config::Value> v, const std::string& n, const std::string&) { set(*v, n); }
};

}  // namespace

rt::Error SetOptionText(AgentOptions& o, const std::string& name, const std::string& text, bool* known) {
  OneOptionSetter setter{name, text, false, {}};
  setter.Add(&o.slow_query_time, "slow-query-time", "");
  addOptions(setter, o);
  if (known != nullptr) *known = setter.found;
  return setter.err;
}

void MarkSensitiveOptions(config::Config& cfg) {
  cfg.MarkSensitive("api-token", config::Secret::kWhole);
  cfg.MarkSensitive("proxy-uri", config::Secret::kUserinfo);
  cfg.MarkSensitive("api-uri", config::Secret::kUserinfo);
}

}  // namespace qx::snifferagent
