// The query metrics: every query event is counted on the task that delivers
// it (a consumer of the fan-out), and the metrics task puts one batch of
// metric points per second on the `stats` queue.
#pragma once

#include <memory>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/polytick/polytick.h"
#include "agents/proto/query/query_event.h"
#include "agents/queryagent/fanout.h"
#include "agents/queryagent/query_metrics.h"
#include "core/runtime/chan.h"
#include "core/telemetry/telemetry.h"

namespace qx::queryagent {

// Name of the task in check-ins and of its tick subscriptions.
inline constexpr const char* kSampleMetricsName = "SampleMetrics";

// The counts: Consume adds a batch of events to them on the delivering task;
// the metrics task reads them, holding `turn`, on its ticks.
class MetricsConsumer final : public QueryEventConsumer {
 public:
  explicit MetricsConsumer(const MetricsSettings& settings) : metrics_(settings) {}
  void Consume(const std::vector<query::QueryEventPtr>& batch) override;
  const char* Name() const override { return kSampleMetricsName; }
  // With `turn` held.
  QueryMetrics& Metrics() { return metrics_; }

 private:
  QueryMetrics metrics_;
};

// Runs the metrics task on the calling thread. It waits on the end of the
// input (`inputEnded` closed), the second ticks (sec) and the minute ticks
// (min) at once.
//  - Every second tick records "OK" through `state` and, unless every family
//    table is empty (and this is not a dry run), sends the second's batch on
//    outTelemetry (a blocking send).
//  - Every minute tick removes the entries idle since the last batch.
//  - When the input has ended, a last batch is sent if anything was counted
//    since the previous one; then the task returns, or under a dry run keeps
//    serving the ticks.
//  - When sec is closed the task returns.
void SampleMetrics(MetricsConsumer& counts, rt::Chan<rt::Unit>& inputEnded, rt::Chan<telemetry::Sample>& outTelemetry,
                   rt::Chan<rt::WallTime>& sec, rt::Chan<rt::WallTime>& min, const MetricsSettings& settings,
                   checkin::State* state);

// The body of the metrics task under the robust task runner: records
// "Started" as "SampleMetrics", subscribes "SampleMetrics" to the tick hub,
// starts its own 60-second ticker, runs SampleMetrics, and on the way out
// (also after a fault) stops the ticker, unsubscribes and records "Exited".
void RunSampleMetrics(const polytick::TickerPtr& hub, const std::shared_ptr<MetricsConsumer>& counts,
                      const rt::ChanPtr<rt::Unit>& inputEnded,
                      const std::shared_ptr<rt::Chan<telemetry::Sample>>& stats, const MetricsSettings& settings);

}  // namespace qx::queryagent
