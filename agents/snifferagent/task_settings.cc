/*
 * Copies the parsed options and the start-up settings into the structs that the connection
 * sniffers, the self-telemetry samplers, the query metrics and the sampling loop are built from,
 * and formats the start-up line. Each function builds a fresh struct from the globals at the
 * moment of the call, so it must run only after program entry and ConfigInit have filled in
 * Settings.
 */
#include "agents/snifferagent/task_settings.h"

#include <cstdint>
#include <utility>

#include "agents/queryagent/sample_filters.h"
#include "agents/snifferagent/agent_options.h"
#include "agents/snifferagent/settings.h"
#include "api-client/api_client.h"
#include "core/gofmt/gofmt.h"

namespace qx::snifferagent {

sniffer::SnifferSettings snifferSettings() {
  sniffer::SnifferSettings s;
  s.maxConn = Options.max_conn;
  // The mode crosses to the sniffer by its integer value, so CaptureMode's values (kSync 0, kAsync
  // 1, kAuto 2) must line up with sniffer::CapSyncMode's.
  s.syncMode = static_cast<sniffer::CapSyncMode>(static_cast<int>(Settings.capture_mode));
  s.streamLengthLimit = Settings.stream_length_limit;
  s.inbuflen = Options.capture_buflen;
  s.snaplen = Options.capture_snaplen;
  s.timeoutMs = Options.capture_timeout;
  s.supportIPv6 = Settings.support_ipv6;
  s.vlanLevel = Options.vlan_level;
  s.vlanId = Options.vlan_id;
  // Narrowed to eight bits; the start-up line prints the same option as a power of two, so 3 means
  // one packet in 2**3.
  s.captureSubsampling = static_cast<uint8_t>(Options.capture_subsampling);
  s.asyncWorkers = Settings.num_procs;
  s.captureLanes = sniffer::DefaultCaptureLanes();
  return s;
}

// Only a pointer to clock is kept, so the clock must outlive whatever is built from these
// settings.
queryagent::SelfTelemetrySettings selfTelemetrySettings(rt::Clock& clock) {
  queryagent::SelfTelemetrySettings s;
  s.hostID = Options.host_id;
  s.dryRun = Options.dry_run;
  s.queryAgentMetricName = Settings.query_agent_metric_name;
  s.maxAvgDigestRate = Options.max_avg_digest_rate;
  s.subsamplingScalingFactor = Settings.subsampling_scaling_factor;
  s.clock = &clock;
  return s;
}

// As with the self-telemetry settings, the clock is held by pointer and must outlive the metrics
// built from it.
queryagent::MetricsSettings metricsSettings(rt::Clock& clock) {
  queryagent::MetricsSettings ms;
  ms.hostID = Options.host_id;
  ms.dryRun = Options.dry_run;
  ms.minimumDuration = Settings.minimum_duration;
  ms.disableDbMetrics = Options.disable_db_metrics;
  ms.disableUserMetrics = Options.disable_user_metrics;
  ms.disableCallerMetrics = Options.disable_caller_metrics;
  ms.disableTagging = Options.disable_tagging;
  ms.subsamplingScalingFactor = Settings.subsampling_scaling_factor;
  ms.hostType = Settings.host_type;
  ms.queryAgentMetricName = Settings.query_agent_metric_name;
  ms.maxSampleSlots = Options.max_sample_slots;
  ms.maxAvgDigestRate = Options.max_avg_digest_rate;
  ms.clock = &clock;
  return ms;
}

// The query log is moved into the sample settings; the digest queue size and slot limits come
// straight from the options.
queryagent::SampleStatsTask sampleStatsSettings(std::shared_ptr<queryagent::QueryLog> queryLog) {
  queryagent::SampleStatsTask st;
  st.digestQueueSize = Options.digest_queue_size;
  st.maxQuerySlots = Options.max_query_slots;
  st.queryObfuscation = Options.query_obfuscation;
  st.settings.hostID = Options.host_id;
  st.settings.dryRun = Options.dry_run;
  st.settings.maxSampleLength = Options.max_sample_length;
  st.settings.maxImportantSampleLength = Options.max_important_sample_length;
  st.settings.sampleMinFamilyTime = Options.sample_min_family_time;
  st.settings.sampleInterval = Options.sample_interval;
  st.settings.maxSampleSlots = Options.max_sample_slots;
  st.settings.sampleFilters = queryagent::SampleFilters;
  st.settings.queryLog = std::move(queryLog);
  return st;
}

std::string startupLine() {
  std::string ipv6 = Settings.support_ipv6 ? "enabled" : "disabled";
  // The resolved IPv6 setting is shown, prefixed when the option was left to auto, e.g.
  // "auto->enabled".
  if (Options.support_ipv6.choice() == "auto") ipv6 = "auto->" + ipv6;
  std::string subsampling;
  // Left empty when subsampling is 0; with 3 it reads "subsampling 2**3, " and runs straight into
  // "sending to".
  if (Options.capture_subsampling != 0) subsampling = gofmt::Sprintf("subsampling 2**%d, ", Options.capture_subsampling);
  // Shows the binding before resolution, the mode and worker count as the options gave them, and
  // the API URI only after RedactURI.
  return gofmt::Sprintf("%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d maxDigestSlots=%d, %ssending to %v and %s",
                        Config.Name, Config.Version.String(), Options.capture_mode, Options.num_procs, Options.host_id,
                        Settings.raw_binding, ipv6, Options.max_conn, Options.max_query_slots, subsampling,
                        Options.aggr_uri.items, api_client::RedactURI(Options.api_uri));
}

}  // namespace qx::snifferagent
