// Values that start-up derives from the options for the packages that use
// them. Program entry and ConfigInit write them on the main thread before any
// worker task starts; they are read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/digest/digest.h"
#include "robustly/robustly.h"

namespace re2 {
class RE2;
}

namespace qx::api_client {
class Client;
}

namespace qx::snifferagent {

// Capture modes of the connection sniffer.
enum class CaptureMode : int { kSync = 0, kAsync = 1, kAuto = 2 };

struct StartupSettings {
  // Product identity, set by program entry.
  std::string metrics_agent_name;       // queryagent.MetricsAgentName
  std::string query_agent_metric_name;  // queryagent.QueryAgentMetricName
  std::string host_type;                // queryagent.HostType

  // robustlyOptions: the robust task runner's limits (robust-rate,
  // robust-timeout); stacks are printed and restarts are immediate.
  robustly::RunOptions robustly_options{1.0, std::chrono::seconds(5), true, std::chrono::nanoseconds(0)};

  // The binding text after binding-add-interfaces was appended, before
  // resolution (start-up line, capture watchdog). The resolved text replaces
  // the binding option itself.
  std::string raw_binding;

  bool support_ipv6 = false;                       // queryagent.SupportIPV6
  CaptureMode capture_mode = CaptureMode::kSync;   // captureModeVal
  uint64_t subsampling_scaling_factor = 1;         // queryagent.SubsamplingScalingFactor
  int64_t stream_length_limit = 400;               // sniffer.streamLengthLimit
  int64_t max_digest_len = digest::kMaxDigestLenUnlimited;  // digest.maxDigestLen

  // num-procs: the workers that run the connections of each capture in the
  // asynchronous capture modes, each a thread that may decode beside the
  // others. Where the kernel runs the agent's threads is left to it.
  size_t num_procs = 1;

  std::set<uint64_t> debug_queries;  // queryagent.DebugQueries
  bool sample_only_comments = false; // queryagent.SampleOnlyComments
  // queryagent.CommentPattern: none means the whole comment is used.
  std::shared_ptr<const re2::RE2> comment_pattern;

  // Derived by program entry after ConfigInit.
  bool capture_query_fulltext = true;  // proto/cassa.CaptureQueryFulltext
  bool capture_comments = false;       // add digest flag 0x800 to proto/cassa.BaseDigestFlags
  std::chrono::nanoseconds minimum_duration{-1};  // queryagent.MinimumDuration
};

extern StartupSettings Settings;

// The one vendor API client of the process, made at start-up from api-token
// (none until then); shared by the configuration fetch and report, check-in,
// the events and the API-traffic task.
extern std::shared_ptr<api_client::Client> apiClient;

}  // namespace qx::snifferagent
