// The agent's option table: every option's variable, kind, default and help
// text, in one place. The variables are written only by the configuration
// layers during start-up and are read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "config/config.h"

namespace qx::snifferagent {

struct AgentOptions {
  // Registered by program entry (the Cassandra decoder's option).
  std::chrono::nanoseconds slow_query_time = std::chrono::milliseconds(100);

  bool build_version = false;
  bool license = false;
  uint64_t tag_with_conn_id_level = 0;  // read by nothing
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  double robust_rate = 1;
  std::chrono::nanoseconds robust_timeout = std::chrono::seconds(5);
  uint64_t host_id = 0;
  config::StringSlice aggr_uri{"/var/run/tarnwick/qx-aggregator/ipc.gob", "127.0.0.1:8034"};
  std::string proxy_uri;
  std::string api_uri = "https://api.tarnwick.com/api";
  bool override_os_certs = false;
  bool aggr_bin_proto = true;
  int64_t sample_batch_size = 0;  // read by nothing
  std::string api_token;
  int64_t query_obfuscation = 0;
  std::string dump_file;
  std::string capture_device;
  std::string capture_mode = "sync";
  int64_t capture_buflen = 8388608;
  int64_t capture_snaplen = 65552;
  int64_t capture_timeout = 0;
  config::StringChoose support_ipv6 = config::NewStringChoose("auto", {"false", "true"});
  int64_t vlan_level = 0;
  int64_t vlan_id = 0;
  std::string binding_add_interfaces;
  int64_t max_conn = 8000;
  std::string binding;
  uint64_t capture_subsampling = 0;
  bool subsample_scaling = true;
  std::string log_dir = "/var/log/tarnwick/";
  std::string log_type = "file";
  int64_t log_level = 4;
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  bool help_secret = false;
  std::string query_log;
  int64_t query_log_buffer_size = 4096;
  std::string tag_delimiters = "= ";
  std::string lock_dir = "/var/lock/tarnwick";
  std::string pid_dir = "/var/run";  // read by nothing
  int64_t stream_length_limit = 400;
  bool disable_sampling = false;
  std::string query_comment_pattern;
  int64_t max_digest_length = 2048;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string mysql_metrics_uri;  // read by nothing
  std::string run_dir = "/var/run/tarnwick";
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t max_sample_slots = 7500;
  int64_t max_query_slots = 5000;
  config::StringSlice digest_pfx_collapse;
  config::StringSlice digest_stopwords;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  std::string query_audit_pattern;
  config::StringSlice tag_blacklist;
  bool enable_audit_first_filter = false;
  int64_t num_procs = 1;
  int64_t digest_queue_size = 500;
  bool block_fanout = false;
  bool dry_run = false;
  std::string debug_queries;
  double max_avg_digest_rate = 10;
  bool autolimit_digest_rate = true;
};

// The values a real host could need of a size, count, duration or rate
// option. A local value outside them ends start-up; one from the API is
// ignored. The help lists each option's range after its text.
struct OptionRange {
  using Field = std::variant<int64_t AgentOptions::*, uint64_t AgentOptions::*, double AgentOptions::*,
                             std::chrono::nanoseconds AgentOptions::*>;
  const char* name;
  Field field;
  // Inclusive bounds: integers and durations (nanoseconds) use lo and hi,
  // float64 options flo and fhi. An integer range with no lower bound
  // (lo = INT64_MIN) is "at most hi".
  int64_t lo = 0, hi = 0;
  double flo = 0, fhi = 0;
};

// Every bounded option, in registration order.
const std::vector<OptionRange>& OptionRanges();
// The range of option `name`, or none.
const OptionRange* FindOptionRange(const std::string& name);
// "1 to 1000000", "100ms to 1h0m0s", "0.001 to 1000", "at most 256".
std::string RangeText(const OptionRange& r);
// Whether the value `o` holds lies in the range.
bool InRange(const OptionRange& r, const AgentOptions& o);
// The value `o` holds, as the option's text form shows it.
std::string ValueText(const OptionRange& r, const AgentOptions& o);

// Bounds that other code shares.
// Largest sketch the sampling filters accept (max-sample-slots).
inline constexpr int64_t kMaxSampleSlotsLimit = 45805;
// Most low client-port bits the capture filter can test (capture-subsampling).
inline constexpr uint64_t kMaxCaptureSubsampling = 8;
// Most nested VLAN tags the capture filter looks through (vlan-level): each
// level repeats the whole filter once more, and real networks stack two.
inline constexpr int64_t kMaxVlanLevel = 8;
// query-log-buffer-size: the CSV query log holds this much in memory.
inline constexpr int64_t kMaxQueryLogBufferSize = 64 << 20;
// Most threads num-procs may ask for: each runs a worker per capture device,
// with a queue of its own.
inline constexpr int64_t kMaxNumProcs = 256;

// Most server endpoints `binding` may name (after host names are resolved
// and binding-add-interfaces is added): the capture filter tests each host
// and port, and with vlan-level at its bound of 8 the filter of 64
// endpoints on as many hosts and ports, subsampled, is 2,551 instructions,
// within the kernel's 4,096 and about a second and 90 MiB to compile.
inline constexpr size_t kMaxBindings = 64;

// The process-wide configuration (its template is filled by program entry)
// and the option values bound to it.
extern config::Config Config;
extern AgentOptions Options;

// Collapsible identifier prefixes; the default of digest-pfx-collapse.
// Holds "temp_" and "tmp_" until program entry empties it.
extern std::vector<std::string> DigestPrefixes;

// Every connection sniffer copies it; program entry turns it on.
extern bool SnifferReportIncompletePayload;

// The options left out of the ordinary help (two of them name no option).
extern const std::vector<std::string> kHiddenOptions;

// Registers slow-query-time (program entry does, before the others).
void RegisterSlowQueryTime(config::Config& cfg, AgentOptions& o);

// Hides kHiddenOptions and registers the agent's options in table order.
void RegisterOptions(config::Config& cfg, AgentOptions& o);

// The options whose values are secrets, with how they are masked.
void MarkSensitiveOptions(config::Config& cfg);
bool IsSensitiveOption(const std::string& name);

// Sets the option `name` of `o` from text as a layer would (same value kind
// and parser), answering the parse error; *known tells whether the agent
// has such an option (nothing is set when it has not).
rt::Error SetOptionText(AgentOptions& o, const std::string& name, const std::string& text, bool* known);

}  // namespace qx::snifferagent
