// The agent's losses: every way it knows that it lost or degraded data, as
// the capture, the reassembly, the decoder and the run loop count them.
//
// Each count is process-wide and goes out once a second as a cumulative
// point host.status.<name>.tput (type 'd'), sent also while it is 0, after
// the capture statistics of the first capture device (SamplePacketStats,
// whose libpcap.<device>.packets_dropped and .packets_ifdropped are the
// kernel's drops of each device), or in a batch of its own where no capture
// statistics are sent (a capture file). The ledger behind them writes a WARN
// line, at most once per kLossWarnInterval and only when a count moved since
// its previous one, naming each count that moved, by how much, and the
// option that governs it:
//
//   Losses in the last 60 s: 3 frames lost to capture gaps, 12 requests
//   reported without their response, 2 connections evicted from a full
//   table (max-conn 8000)
//
// and, when the agent ends in order, the totals since start at INFO
// ("Losses since start: ..." or "Losses since start: none").
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/counters/counters.h"
#include "core/runtime/clock.h"

namespace qx::queryagent {

// Where a loss is counted.
enum class LossSet : uint8_t {
  kCapture,  // the capture and the reassembly (sniffer::Counters())
  kDecoder,  // the protocol decoder, whose counters the program hands over
  kAgent,    // the run loop's own queues
};

// One kind of loss.
struct LossKind {
  LossSet set;
  std::string_view name;    // its count's name in the set, and its point's
  std::string_view one;     // what the log calls one of them
  std::string_view many;    // ... and any other number of them
  std::string_view option;  // the option that governs it; empty: none
};

// The run loop's own count: metric batches the full `stats` queue dropped.
inline constexpr std::string_view kMetricBatchesDropped = "metric_batches_dropped";

// Every kind, in the order of the points and of the log lines.
inline constexpr std::array<LossKind, 22> kLossKinds = {{
    {LossSet::kCapture, "holes", "gap in the captured streams", "gaps in the captured streams", ""},
    {LossSet::kCapture, "hole_bytes", "byte lost in capture gaps", "bytes lost in capture gaps", ""},
    {LossSet::kDecoder, "frames_lost_to_holes", "frame lost to capture gaps", "frames lost to capture gaps", ""},
    {LossSet::kDecoder, "resyncs", "frame start found again by searching after a gap or an unreadable header",
     "frame starts found again by searching after a gap or an unreadable header", ""},
    {LossSet::kDecoder, "corrupt_frames", "frame given up as unreadable", "frames given up as unreadable", ""},
    {LossSet::kDecoder, "decompress_failures", "compressed body that did not decode",
     "compressed bodies that did not decode", ""},
    {LossSet::kDecoder, "recovered_faults", "fault recovered while decoding", "faults recovered while decoding", ""},
    {LossSet::kDecoder, "orphan_responses", "response that matched no request", "responses that matched no request",
     ""},
    {LossSet::kDecoder, "ambiguous_responses", "response not paired: a loss in both directions left its request unknown",
     "responses not paired: a loss in both directions left their request unknown", ""},
    {LossSet::kDecoder, "unanswered_requests", "request reported without its response",
     "requests reported without their response", ""},
    {LossSet::kDecoder, "budget_flushes", "flush of a connection's pending requests over their budget",
     "flushes of a connection's pending requests over their budget", ""},
    {LossSet::kDecoder, "process_budget_reports", "request reported early to keep all pending requests within budget",
     "requests reported early to keep all pending requests within budget", ""},
    {LossSet::kDecoder, "budget_reports", "request too large for the pending budget, reported at once",
     "requests too large for the pending budget, reported at once", ""},
    {LossSet::kDecoder, "events_dropped", "query event dropped at the closed query-event queue",
     "query events dropped at the closed query-event queue", ""},
    {LossSet::kCapture, "connections_evicted", "connection evicted from a full table",
     "connections evicted from a full table", "max-conn"},
    {LossSet::kCapture, "held_budget_drops", "connection whose stored segments were dropped to keep the held-bytes budget",
     "connections whose stored segments were dropped to keep the held-bytes budget", ""},
    {LossSet::kCapture, "runs_dropped", "stored run the decoder could not read, dropped",
     "stored runs the decoder could not read, dropped", ""},
    {LossSet::kCapture, "ack_mismatch_resets", "response that acknowledged data never seen",
     "responses that acknowledged data never seen", ""},
    {LossSet::kCapture, "async_segments_dropped", "segment for a connection whose task had ended, dropped",
     "segments for connections whose task had ended, dropped", ""},
    {LossSet::kCapture, "connection_events_dropped", "connection event dropped at its closed queue",
     "connection events dropped at their closed queue", ""},
    {LossSet::kCapture, "early_frames_skipped", "frame captured before every capture lane had joined, skipped",
     "frames captured before every capture lane had joined, skipped", ""},
    {LossSet::kAgent, kMetricBatchesDropped, "metric batch dropped at a full aggregator queue",
     "metric batches dropped at a full aggregator queue", ""},
}};

// The kernel's drops of a capture device (libpcap's dropped and
// interface-dropped counts), named in the log with the device ("%s"); their
// points are SamplePacketStats'.
inline constexpr std::array<LossKind, 2> kDeviceLossKinds = {{
    {LossSet::kCapture, "packets_dropped", "packet dropped by the kernel on %s", "packets dropped by the kernel on %s",
     "capture-buflen"},
    {LossSet::kCapture, "packets_ifdropped", "packet dropped by the interface on %s",
     "packets dropped by the interface on %s", ""},
}};

// The point of a kind: host.status.<name>.tput, beside the capture's
// process-wide byte totals.
std::string LossPointName(const LossKind& kind);
// Every kind's point, in kLossKinds' order.
const std::vector<std::string>& LossPointNames();

// How often the WARN line may be written at most.
inline constexpr rt::Duration kLossWarnInterval = std::chrono::minutes(1);

// Where the counts are read. A set without a reader (or a name its reader
// does not give) reads 0.
struct LossSources {
  std::function<counters::Snapshot()> capture;  // default: sniffer::Counters()
  std::function<counters::Snapshot()> decoder;
  std::function<counters::Snapshot()> agent;
};

// The counts at one moment.
struct LossReading {
  std::vector<uint64_t> counts;  // by kLossKinds' order
  // Per device, by kDeviceLossKinds' order, as its statistics last read them.
  std::map<std::string, std::array<uint64_t, kDeviceLossKinds.size()>> devices;
  bool operator==(const LossReading&) const = default;
};

// The losses of the process: reads the counts, takes the devices' kernel
// drops from their statistics tasks, and writes the log lines. Safe to use
// from any task.
class LossLedger {
 public:
  struct Settings {
    rt::Clock* clock = &rt::RealClock();
    // The current value of each option the kinds name, as the log shows it
    // ("max-conn" -> "8000").
    std::map<std::string, std::string, std::less<>> options;
  };

  // The counts at this moment are where "since start" begins.
  LossLedger(LossSources sources, Settings settings);

  LossReading Read() const;
  // A device's kernel drops: the running totals its statistics read.
  void DeviceDrops(const std::string& device, uint64_t dropped, uint64_t ifDropped);

  // Writes the WARN line of what moved since the previous one (since start
  // for the first), if anything did and kLossWarnInterval has passed since
  // that line; answers whether it wrote. Counts that move meanwhile wait for
  // the next line, which adds them up.
  bool Check(rt::WallTime now, const LossReading& reading);
  bool Check(rt::WallTime now) { return Check(now, Read()); }

  // Writes the totals since start at INFO; only the first call writes.
  void LogTotals();

 private:
  // "3 frames lost to capture gaps, 1 connection evicted ... (max-conn 8000)",
  // of every count that is above its value in `from`; empty when none is.
  std::string describe(const LossReading& now, const LossReading& from) const;

  const LossSources sources_;
  const Settings settings_;

  mutable std::mutex mu_;
  std::map<std::string, std::array<uint64_t, kDeviceLossKinds.size()>> devices_;
  const LossReading start_;    // made after the members Read uses
  LossReading warned_;         // the counts of the last WARN line, or those at start
  rt::WallTime warnedAt_;      // its time, or the start's
  bool warnedOnce_ = false;
  bool totalsLogged_ = false;
};

}  // namespace qx::queryagent
