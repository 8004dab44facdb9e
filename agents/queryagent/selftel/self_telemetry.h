// The agent's own activity as metric points: what the sampling loop did with
// the query events and the rate of new digests, the capture's connection
// events, each capture device's packet statistics, the process's losses
// (losses.h) and login events. Each sampler is a task of its own that owns its counts and, at every tick of its
// tick-hub subscription, puts one Sample for the tick's second on `stats`
// with a blocking send. Under dry-run the batch is still built, then dropped.
//
// Names below use Q for the agent's metric name (qx_cassa_query).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agents/proto/pcap/stat/stat.h"
#include "agents/proto/tcp/sniffer/sniffer_connection_state.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/queryagent/sample_stats.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/error.h"
#include "core/telemetry/telemetry.h"

namespace qx::queryagent {

class LossLedger;

// Check-in and tick names of the samplers; a device's packet statistics run
// as kSamplePacketStatsPrefix + the scrubbed device name.
inline constexpr const char* kTrackSamplesDigestsName = "TrackSamplesDigests";
inline constexpr const char* kSampleSnifferEventsName = "SampleSnifferEvents";
inline constexpr const char* kSampleLoginFailureEventsName = "SampleLoginFailureEvents";
inline constexpr const char* kSamplePacketStatsPrefix = "SamplePacketStats-";
inline constexpr const char* kSampleLossesName = "SampleLosses";

// What every sampler is started with.
struct SelfTelemetrySettings {
  uint64_t hostID = 0;
  // Build and count, but send nothing.
  bool dryRun = false;
  // Q, the agent's own metric name.
  std::string queryAgentMetricName = "qx_cassa_query";
  // TrackSamplesDigests: max-avg-digest-rate, the new-digest rate (per
  // second with reports, over 90 s buckets) above which digests.high_rate
  // shows once it has lasted; and the clock that times each report.
  double maxAvgDigestRate = 10.0;
  rt::Clock* clock = &rt::RealClock();
  // SamplePacketStats: the host byte totals are multiplied by this
  // (2^capture-subsampling with subsample-scaling, else 1).
  uint64_t subsamplingScalingFactor = 1;
  // The process's losses (losses.h): SamplePacketStats hands it each
  // reading's kernel drops and, with the host totals, puts its counts after
  // them. None: neither.
  std::shared_ptr<LossLedger> losses;
};

// Counts the sampling loop's reports, one running count per state, and the
// rate of new digests (state kDigestSent). At each tick: the eight counts as
// agents.Q.samples_sent.tput ... agents.Q.digests_discarded.tput (type 'd'),
// agents.Q.digests.avg_tput (the detector's reported rate, 'g') and, only
// while the rate detector is high, agents.Q.digests.high_rate = 1 ('g').
// A state above 7 is logged at WARN and counted nowhere. This agent has no
// digest-level ladder, so a high rate changes nothing but that point.
// Returns when inbound, the ticker or outMetrics is closed; when inbound or
// the ticker closed with counts not yet sent, after one last batch of them,
// stamped with the current time.
void TrackSamplesDigests(rt::Chan<SampleDigestState>& inbound, rt::Chan<rt::WallTime>& ticker,
                         rt::Chan<telemetry::Sample>& outMetrics, const SelfTelemetrySettings& settings);

// Counts the capture's connection events by kind (1 to 8; other values are
// ignored). At each tick: agents.Q.connections.open.{syn,nosyn,hint}.tput
// and .close.{fin,rst,lru,hint,decoder}.tput (running counts, 'd'), and
// agents.Q.connections.tracked.count ('g'): opens minus closes, never below
// 0 (a restarted task sees closes of connections opened before it).
// Returns when the event queue, the ticker or outMetrics is closed; when the
// event queue or the ticker closed with counts not yet sent, after one last
// batch of them, stamped with the current time.
void SampleSnifferEvents(rt::Chan<sniffer::ConnectionState>& snifferEvents, rt::Chan<rt::WallTime>& ticker,
                         rt::Chan<telemetry::Sample>& outMetrics, const SelfTelemetrySettings& settings);

// Where a device's packet statistics come from: its sniffer's GetPacketStats
// (the end-of-data error once the sniffer has stopped) and the capture's
// process-wide request and response bytes.
struct PacketStatsSource {
  std::function<rt::Result<std::optional<stat::Stat>>()> packetStats;
  std::function<std::pair<uint64_t, uint64_t>()> globalStats = sniffer::GetGlobalStats;
};

// The statistics of a device's sniffer, as the run loop hands them over.
PacketStatsSource SnifferPacketStats(sniffer::TcpConnectionSnifferPtr packetSniffer);

// One device's capture statistics. At each tick, with base "libpcap." + the
// scrubbed device name: base.packets_received.tput, .packets_captured.tput,
// .packets_dropped.tput, .packets_ifdropped.tput and one
// .packets_decerr_<status>.tput per decode status seen ('d'), and
// .connections_tracked.count ('g'); with sendGlobal also host.status.
// bytes_received and host.status.bytes_sent ('d', scaled by subsampling)
// and, after them, every loss kind of settings.losses (LossPointNames, 'd').
//
// libpcap's counts (and the capture's own, as the statistics carry them) are
// 32 bits wide and wrap; the published totals are 64-bit sums of the change
// since the previous reading, modulo 2^32, so they keep growing across a wrap.
// A reading that fails is logged at WARN ("PacketStats: <error>") and the
// tick skipped. Returns at the first tick after the sniffer has stopped, or
// when the ticker or outMetrics is closed.
void SamplePacketStats(const std::string& interfaceName, const PacketStatsSource& source,
                       rt::Chan<rt::WallTime>& ticker, rt::Chan<telemetry::Sample>& outMetrics, bool sendGlobal,
                       const SelfTelemetrySettings& settings);

// The process's losses (losses.h). At each tick the ledger's WARN check and,
// with sendPoints, one batch with every kind's count as a cumulative point
// (LossPointNames, 'd', sent also while 0). sendPoints is off where the
// first device's capture statistics carry the points (a live capture). When
// the ticker closes, counts that moved since the last batch go out in one
// last batch, stamped with the current time, and the ledger checks once
// more. Returns then, or when outMetrics is closed.
void SampleLosses(LossLedger& ledger, rt::Chan<rt::WallTime>& ticker, rt::Chan<telemetry::Sample>& outMetrics,
                  bool sendPoints, const SelfTelemetrySettings& settings);

// A login event: 0 blocked, 1 failure, any other value other.
enum class LoginEvent : uint8_t { kBlocked = 0, kFailure = 1 };
// Capacity of the login-event queue.
inline constexpr size_t kLoginEventsQueueSize = 64;

// Counts login events (nothing in this agent produces any, so it sends
// zeros). At each tick host.auth.blocked.tput, host.auth.failure.tput and
// host.auth.other.tput ('g', the counts since the previous tick), then the
// counts start again. When loginEvents is closed it closes done (when given)
// and returns; a closed ticker only ends the batches. Counts not yet sent
// when either closes go out in one last batch, stamped with the current time.
void SampleLoginFailureEvents(rt::Chan<LoginEvent>& loginEvents, rt::Chan<rt::WallTime>& ticker,
                              rt::Chan<telemetry::Sample>& outMetrics, const SelfTelemetrySettings& settings,
                              rt::Chan<bool>* done);

}  // namespace qx::queryagent
