#include "agents/proto/cassa/event_stage.h"

#include <vector>

#include "agents/proto/cassa/cql_counters.h"
#include "core/runtime/stage.h"

namespace qx::cassa {
namespace {

// The events a task kept back, all for one sink.
struct EventStage {
  std::shared_ptr<query::QueryEventSink> sink;
  rt::Stage<query::QueryEventPtr> events{kStageEvents};
  size_t bytes = 0;  // of the texts the events hold

  // May wait for the sink (a full queue behind it). Once the sink is closed
  // (shutdown) the events are dropped.
  void flush(bool wait = true) {
    bytes = 0;
    if (events.empty()) return;
    const size_t n = events.size();
    const size_t lost = events.HandOn([&](std::vector<query::QueryEventPtr>& b) { return sink->Deliver(b, wait); });
    Counters().events_sent.Add(n - lost);
    if (lost > 0) Counters().events_dropped.Add(lost);
  }
  ~EventStage() { flush(false); }
};

EventStage& stage() {
  thread_local EventStage s;
  return s;
}

}  // namespace

void StageEvent(const std::shared_ptr<query::QueryEventSink>& events, query::QueryEventPtr evt) {
  EventStage& s = stage();
  if (s.sink != events) {
    s.flush();
    s.sink = events;
    s.events.Reserve(kStageEvents);
  }
  s.bytes += evt->Text().size() + evt->Digest().size();
  if (s.events.Put(std::move(evt)) || s.bytes >= kStageBytes) s.flush();
}

void FlushEvents() { stage().flush(); }

}  // namespace qx::cassa
