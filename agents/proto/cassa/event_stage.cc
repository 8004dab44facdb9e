/*
 * Holds one task's query events for a single sink and hands them on when Put returns true, the
 * staged texts reach kStageBytes, or the sink changes; each hand-off counts delivered and lost
 * events.
 */
#include "agents/proto/cassa/event_stage.h"

#include <vector>

#include "agents/proto/cassa/cql_counters.h"

namespace qx::cassa {

void EventStage::flush(bool wait) {
  bytes_ = 0;
  if (events_.empty()) return;
  const size_t n = events_.size();
  const size_t lost = events_.HandOn([&](std::vector<query::QueryEventPtr>& b) { return sink_->Deliver(b, wait); });
  Counters().events_sent.Add(n - lost);
  if (lost > 0) Counters().events_dropped.Add(lost);
}

void EventStage::Stage(const std::shared_ptr<query::QueryEventSink>& events, query::QueryEventPtr evt) {
  // Events staged for the old sink are handed to it before switching, so no event reaches a sink
  // it was not staged for.
  if (sink_ != events) {
    flush(true);
    sink_ = events;
    events_.Reserve(kStageEvents);
  }
  bytes_ += evt->Text().size() + evt->Digest().size();
  if (events_.Put(std::move(evt)) || bytes_ >= kStageBytes) flush(true);
}

}  // namespace qx::cassa
