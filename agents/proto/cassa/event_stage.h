// How a query event leaves the decoder: the hand-off, in one place.
//
//  - What stages: every event a handler makes (CassaConnectionState::send,
//    and an EXECUTE reported when another connection registers its
//    statement) goes into the calling task's stage with StageEvent. A task
//    that runs handlers (the capture task, each connection worker) has one
//    stage, shared by all its connections, for one sink at a time.
//  - When the stage leaves: once kStageEvents events, or kStageBytes of their
//    texts, wait; when the task stages for another sink; when FlushEvents
//    runs; when the task ends (then without waiting for a full queue, what
//    the sink cannot take at once is dropped).
//  - Who calls FlushEvents: the sniffer, through the handler factory's Idle
//    hook (NewHandlerFactory sets it): every task that runs handlers calls it
//    before it waits or ends (TcpConnectionHandlerFactory says when exactly).
//  - Where it goes: the sink's Deliver, on the staging task (in the agent the
//    fan-out, whose consumers run there and whose outputs are queues). Events
//    delivered are counted in the decoder's events_sent, those a closed sink
//    refused in events_dropped.
#pragma once

#include <cstddef>
#include <memory>

#include "agents/proto/query/query_event.h"

namespace qx::cassa {

// Events a task keeps back at most before it hands them on ...
inline constexpr size_t kStageEvents = 512;
// ... and bytes of the texts they hold.
inline constexpr size_t kStageBytes = 4 << 20;

// Puts an event into the calling task's stage for `events`.
void StageEvent(const std::shared_ptr<query::QueryEventSink>& events, query::QueryEventPtr evt);

// Hands the calling task's stage to its sink, waiting while a queue behind it
// is full.
void FlushEvents();

}  // namespace qx::cassa
