/*
 * Runs the metrics task. SampleMetrics waits on the end of the input, the second ticks and the
 * minute ticks at once, and acts on whatever one wait brought. Each batch is built while holding
 * the counts' `turn` mutex and sent after releasing it. RunSampleMetrics sets up the check-in
 * state, the hub subscription and a minute ticker of its own, then hands their channels to
 * SampleMetrics. taskScope undoes all of this in reverse order on any exit, including an
 * exception.
 */
#include "agents/queryagent/sample_metrics.h"

#include <chrono>
#include <optional>
#include <vector>

#include "core/runtime/fault.h"
#include "core/runtime/select.h"

namespace qx::queryagent {

namespace {

// An empty optional means there was nothing to send, and the channel is not touched.
void send(rt::Chan<telemetry::Sample>& out, std::optional<telemetry::Sample> s) {
  if (s) out.send(std::move(*s));
}

// Undoes what RunSampleMetrics set up, however SampleMetrics ended.
struct taskScope {
  checkin::StatePtr state;
  polytick::SubscriberPtr sec;
  polytick::TickerPtr minuteTicker;
  polytick::SubscriberPtr min;
  // Teardown runs in the reverse order of setup in RunSampleMetrics, and each step is skipped if
  // setup stopped before reaching it.
  ~taskScope() {
    if (min) min->Unsubscribe();
    if (minuteTicker) minuteTicker->Stop();
    if (sec) sec->Unsubscribe();
    if (state) state->Exit();
  }
};

}  // namespace

void MetricsConsumer::Consume(const std::vector<query::QueryEventPtr>& batch) { metrics_.Add(batch); }

void SampleMetrics(MetricsConsumer& counts, rt::Chan<rt::Unit>& inputEnded, rt::Chan<telemetry::Sample>& outTelemetry,
                   rt::Chan<rt::WallTime>& sec, rt::Chan<rt::WallTime>& min, const MetricsSettings& settings,
                   checkin::State* state) {
  // A closed input or minute channel is left out of later waits; the second channel is always
  // waited on.
  bool inOpen = true, minOpen = true;
  for (;;) {
    // What one wait brought.
    std::optional<rt::WallTime> secTick, minTick;
    bool inEnded = false, secClosed = false, minClosed = false;
    rt::Select sel;
    // Either a value or a close on inputEnded counts as the end of the input.
    if (inOpen) sel.recv<rt::Unit>(inputEnded, [&](std::optional<rt::Unit>) { inEnded = true; });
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

    // The batches are made holding the counts' turn and sent without it, so
    // that a full `stats` never holds up the deliveries.
    if (secTick) {
      // Each second tick records "OK", even when it produces no batch.
      if (state != nullptr) state->Ok();
      std::optional<telemetry::Sample> s;
      {
        std::lock_guard<std::mutex> lk(counts.turn);
        s = counts.Metrics().Second(*secTick);
      }
      send(outTelemetry, std::move(s));
    }
    if (minTick) {
      std::lock_guard<std::mutex> lk(counts.turn);
      counts.Metrics().Minute(*minTick);
    }
    if (minClosed) minOpen = false;
    // A closed second channel ends the task at once, after any minute tick from the same wait has
    // been handled.
    if (secClosed) return;
    if (inEnded) {
      inOpen = false;
      // The last events would otherwise wait for a tick that may never come.
      std::optional<telemetry::Sample> s;
      {
        std::lock_guard<std::mutex> lk(counts.turn);
        // The last batch is stamped with the clock's current time, not with a tick.
        s = counts.Metrics().Flush(settings.clock->Now());
      }
      send(outTelemetry, std::move(s));
      // Under dry run the loop goes on without the input and keeps serving ticks until sec closes.
      if (!settings.dryRun) return;
    }
  }
}

void RunSampleMetrics(const polytick::TickerPtr& hub, const std::shared_ptr<MetricsConsumer>& counts,
                      const rt::ChanPtr<rt::Unit>& inputEnded,
                      const std::shared_ptr<rt::Chan<telemetry::Sample>>& stats, const MetricsSettings& settings,
                      checkin::Table& checkins) {
  // A null queue fails here before anything is started that would need undoing.
  rt::Check(hub != nullptr && counts != nullptr && inputEnded != nullptr && stats != nullptr,
            "RunSampleMetrics without its queues");
  taskScope scope;
  scope.state = checkins.Start(kSampleMetricsName);
  scope.sec = hub->Subscribe(kSampleMetricsName);
  scope.minuteTicker = polytick::New(std::chrono::minutes(1), rt::Duration(-1), *settings.clock);
  scope.min = scope.minuteTicker->Subscribe(kSampleMetricsName);
  // The scope owns the subscriptions, so the channel references stay valid until SampleMetrics
  // returns.
  SampleMetrics(*counts, *inputEnded, *stats, scope.sec->C(), scope.min->C(), settings, scope.state.get());
}

}  // namespace qx::queryagent
