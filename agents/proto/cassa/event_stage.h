// How a query event leaves the decoder: the hand-off, in one place.
//
//  - Who owns the stage: every task that runs handlers (a capture task or
//    lane, each connection worker) owns one EventStage, made for it by the
//    handler factory (NewHandlerFactory's task hook) and shared by all the
//    connections it runs, for one sink at a time. A connection's handler is
//    given its task's stage (OnTask) when the task takes it over, and stages
//    every event it makes there (CassaConnectionState::send, also an EXECUTE
//    reported when this connection registers the statement another one
//    waited for).
//  - When the stage leaves: once kStageEvents events, or kStageBytes of their
//    texts, wait; when the task stages for another sink; when the task is
//    idle (Idle); when the stage is destroyed (then without waiting for a
//    full queue, what the sink cannot take at once is dropped).
//  - Who calls Idle: the sniffer, on the owning task, before it waits or
//    ends (TcpConnectionHandlerFactory says when exactly).
//  - Where it goes: the sink's Deliver, on the owning task (in the agent the
//    fan-out, whose consumers run there and whose outputs are queues). Events
//    delivered are counted in the decoder's events_sent, those a closed sink
//    refused in events_dropped.
#pragma once

#include <cstddef>
#include <memory>

#include "agents/proto/query/query_event.h"
#include "agents/proto/tcp/sniffer/reader/tcp_connection_handler.h"
#include "core/runtime/stage.h"

namespace qx::cassa {

// Events a task keeps back at most before it hands them on ...
inline constexpr size_t kStageEvents = 512;
// ... and bytes of the texts they hold.
inline constexpr size_t kStageBytes = 4 << 20;

// The events one task kept back, all for one sink. Used by its owning task
// only.
class EventStage final : public sniffer::HandlerTask {
 public:
  EventStage() = default;
  EventStage(const EventStage&) = delete;
  EventStage& operator=(const EventStage&) = delete;
  ~EventStage() override { flush(false); }

  // Puts an event into the stage for `events`.
  void Stage(const std::shared_ptr<query::QueryEventSink>& events, query::QueryEventPtr evt);
  // Hands the stage to its sink, waiting while a queue behind it is full.
  void Flush() { flush(true); }
  void Idle() override { Flush(); }

 private:
  // May wait for the sink (a full queue behind it). Once the sink is closed
  // (shutdown) the events are dropped.
  void flush(bool wait);

  std::shared_ptr<query::QueryEventSink> sink_;
  rt::Stage<query::QueryEventPtr> events_{kStageEvents};
  size_t bytes_ = 0;  // of the texts the events hold
};

}  // namespace qx::cassa
