// The metrics task: counts the query events of its fan-out output and puts
// one batch of metric points per second on the `stats` queue.
#pragma once

#include <memory>

#include "agents/checkin/checkin.h"
#include "agents/common/polytick/polytick.h"
#include "agents/proto/query/query_event.h"
#include "agents/queryagent/query_metrics.h"
#include "core/runtime/chan.h"
#include "core/telemetry/telemetry.h"

namespace qx::queryagent {

// Name of the task in check-ins and of its tick subscriptions.
inline constexpr const char* kSampleMetricsName = "SampleMetrics";

// Most events taken from the input at once.
inline constexpr size_t kMetricsBatch = 256;

// Runs the metrics task on the calling thread; it is the only reader of
// inbound. It waits on the events, the second ticks (sec) and the minute
// ticks (min) at once; events are taken in batches and the ticks are looked
// at between batches.
//  - Every second tick records "OK" through `state` and, unless every family
//    table is empty (and this is not a dry run), sends the second's batch on
//    outTelemetry (a blocking send).
//  - Every minute tick removes the entries idle since the last batch.
//  - When inbound is closed and drained, a last batch is sent if anything
//    was counted since the previous one; then the task returns, or under a
//    dry run keeps serving the ticks.
//  - When sec is closed the task returns.
void SampleMetrics(query::QueryEventChan& inbound, rt::Chan<telemetry::Sample>& outTelemetry,
                   rt::Chan<rt::WallTime>& sec, rt::Chan<rt::WallTime>& min, const MetricsSettings& settings,
                   checkin::State* state);

// The body of the metrics task under the robust task runner: records
// "Started" as "SampleMetrics" in `checkins`, subscribes "SampleMetrics" to
// the tick hub, starts its own 60-second ticker, runs SampleMetrics, and on
// the way out (also after a fault) stops the ticker, unsubscribes and
// records "Exited".
void RunSampleMetrics(const polytick::TickerPtr& hub, const std::shared_ptr<query::QueryEventChan>& inbound,
                      const std::shared_ptr<rt::Chan<telemetry::Sample>>& stats, const MetricsSettings& settings,
                      checkin::Table& checkins);

}  // namespace qx::queryagent
