// The aggregator sender task: picks the first reachable entry of the
// aggregator address list and runs the binary or text sender on the metric
// Samples of the `stats` queue until the queue is closed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/aggregator/wire/logger.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"

namespace qx::common::aggregator_task {

// The task's name in the check-in table.
inline constexpr const char* kCheckinName = "aggregator.SendToAggregator";
// The probe retries an entry every kProbeRetry while less than kProbeBudget
// has passed since the probe began; once the budget is spent, every later
// entry gets one try.
inline constexpr rt::Duration kProbeBudget = std::chrono::seconds(4);
inline constexpr rt::Duration kProbeRetry = std::chrono::milliseconds(300);

// Answers the first entry that a client can be made for and written an
// empty buffer to (a unix socket that accepts, a UDP address that resolves
// and takes an empty datagram), logging "Ignoring aggregator URI" for each
// entry given up and "Using aggregator URI" for the one chosen; none when no
// entry works. Without the binary format a unix path is given up at once:
// the text format has no stream transport. Once `ending` answers true (the
// run is over and its last batches wait), no entry is retried: each one left
// gets a single try, so that a short run does not spend the budget on an
// absent first entry while the shutdown waits.
std::optional<std::string> ProbeAggregatorURIs(const std::vector<std::string>& aggregatorURI, bool useBinProto,
                                               rt::Clock& clock = rt::RealClock(),
                                               const std::function<bool()>& ending = {});

// The process-wide log as the senders' Logger: lines at ERROR, fatal lines
// at FATAL (each written when the configured level admits it, with the level
// part every other line has); Exit ends the process through rt::Exit(1).
qx::aggregator_wire::Logger& StdLogger();

// The task body. Records "Started" under kCheckinName in `checkins`, probes
// the list, runs the binary sender (useBinProto) or the text sender on
// samples, and records "Exited" when it returns. The sender sends 1 on
// sendToAggrExited when samples has been closed and everything taken from it
// written. No usable entry is fatal ("No valid aggregator URIs", status 1).
void SendToAggregator(const std::vector<std::string>& aggregatorURI, bool useBinProto,
                      rt::ChanPtr<telemetry::Sample> samples, rt::ChanPtr<int> sendToAggrExited,
                      checkin::Table& checkins, rt::Clock& clock = rt::RealClock(),
                      qx::aggregator_wire::Logger& l = StdLogger());

// The message written when the queue of metric batches overflows, at most
// once per kDropWarnInterval.
inline constexpr const char* kDropWarning =
    "metrics queue to the aggregator is full: dropped the oldest batch (%d dropped so far)";
inline constexpr rt::Duration kDropWarnInterval = std::chrono::minutes(1);

// Makes `stats`, the queue of metric batches to the sender. Its producers
// never wait on it: a batch put on a full queue takes the place of the
// oldest one waiting, so that an aggregator that stops accepting or reading
// holds back neither the metric tasks nor, through the query metrics, the
// capture. Every drop is counted (dropped()) and logged at WARN with the
// count, at most once per kDropWarnInterval of `clock`.
rt::ChanPtr<telemetry::Sample> NewStatsQueue(size_t capacity, rt::Clock& clock = rt::RealClock());

// Under dry-run: takes Samples off the queue and drops them until it is closed.
void DrainSamples(rt::ChanPtr<telemetry::Sample> samples);

}  // namespace qx::common::aggregator_task
