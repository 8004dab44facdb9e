#include "agents/queryagent/sample_metrics.h"

#include <chrono>
#include <optional>
#include <vector>

#include "core/runtime/fault.h"
#include "core/runtime/select.h"

namespace qx::queryagent {

namespace {

void send(rt::Chan<telemetry::Sample>& out, std::optional<telemetry::Sample> s) {
  if (s) out.send(std::move(*s));
}

// Undoes what RunSampleMetrics set up, however SampleMetrics ended.
struct taskScope {
  checkin::StatePtr state;
  polytick::SubscriberPtr sec;
  polytick::TickerPtr minuteTicker;
  polytick::SubscriberPtr min;
  ~taskScope() {
    if (min) min->Unsubscribe();
    if (minuteTicker) minuteTicker->Stop();
    if (sec) sec->Unsubscribe();
    if (state) state->Exit();
  }
};

}  // namespace

void SampleMetrics(query::QueryEventChan& inbound, rt::Chan<telemetry::Sample>& outTelemetry,
                   rt::Chan<rt::WallTime>& sec, rt::Chan<rt::WallTime>& min, const MetricsSettings& settings,
                   checkin::State* state) {
  QueryMetrics m(settings);
  std::vector<query::QueryEventPtr> batch;
  batch.reserve(kMetricsBatch);
  bool inOpen = true, minOpen = true;

  // What one wait brought; handled after the wait, outside the select.
  std::optional<query::QueryEventPtr> event;
  std::optional<rt::WallTime> secTick, minTick;
  bool inClosed = false, secClosed = false, minClosed = false;

  for (;;) {
    event.reset();
    secTick.reset();
    minTick.reset();
    if (inOpen && inbound.len() > 0) {
      // Busy: take a batch without a select, then look at the ticks without waiting.
      inbound.recv_many(batch, kMetricsBatch);
      if (sec.try_recv(secTick) == rt::RecvStatus::kClosed) secClosed = true;
      if (minOpen && min.try_recv(minTick) == rt::RecvStatus::kClosed) minClosed = true;
    } else {
      rt::Select sel;
      if (inOpen) {
        sel.recv<query::QueryEventPtr>(inbound, [&](std::optional<query::QueryEventPtr> e) {
          if (e) {
            event = std::move(e);
          } else {
            inClosed = true;
          }
        });
      }
      sel.recv<rt::WallTime>(sec, [&](std::optional<rt::WallTime> t) {
        if (t) {
          secTick = t;
        } else {
          secClosed = true;
        }
      });
      if (minOpen) {
        sel.recv<rt::WallTime>(min, [&](std::optional<rt::WallTime> t) {
          if (t) {
            minTick = t;
          } else {
            minClosed = true;
          }
        });
      }
      sel.wait();
      // More events may have queued behind the one taken.
      if (event && inbound.len() > 0) inbound.recv_many(batch, kMetricsBatch);
    }

    if (event) m.Add(**event);
    for (size_t i = 0; i < batch.size(); ++i) {
      query::PrefetchAhead(batch, i);
      m.Add(*batch[i]);
    }
    batch.clear();
    if (secTick) {
      if (state != nullptr) state->Ok();
      send(outTelemetry, m.Second(*secTick));
    }
    if (minTick) m.Minute(*minTick);
    if (minClosed) minOpen = false;
    if (secClosed) return;
    if (inClosed) {
      inOpen = false;
      inClosed = false;
      // The last events would otherwise wait for a tick that may never come.
      send(outTelemetry, m.Flush(settings.clock->Now()));
      if (!settings.dryRun) return;
    }
  }
}

void RunSampleMetrics(const polytick::TickerPtr& hub, const std::shared_ptr<query::QueryEventChan>& inbound,
                      const std::shared_ptr<rt::Chan<telemetry::Sample>>& stats, const MetricsSettings& settings,
                      checkin::Table& checkins) {
  rt::Check(hub != nullptr && inbound != nullptr && stats != nullptr, "RunSampleMetrics without its queues");
  taskScope scope;
  scope.state = checkins.Start(kSampleMetricsName);
  scope.sec = hub->Subscribe(kSampleMetricsName);
  scope.minuteTicker = polytick::New(std::chrono::minutes(1), rt::Duration(-1), *settings.clock);
  scope.min = scope.minuteTicker->Subscribe(kSampleMetricsName);
  SampleMetrics(*inbound, *stats, scope.sec->C(), scope.min->C(), settings, scope.state.get());
}

}  // namespace qx::queryagent
