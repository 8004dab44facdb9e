// The capture's process-wide counters, across every sniffer and connection.
#pragma once

#include "core/counters/counters.h"

namespace qx::sniffer {

// Each entry gives a counter's name and its description to whatever macro is passed as X, so a
// counter is added or renamed here alone. Every line but the last must end in a backslash. Some
// counters count events and some count bytes: Place adds bytes_trimmed as the segment's length
// minus the bytes it stored, and segments_reordered once per out-of-order segment that stored
// anything. Settle adds holes once per hole, and hole_bytes by the gap's length, delivered up to
// the held segment's start.
#define QX_SNIFFER_COUNTERS(X)                                                                     \
  X(request_packets, "packets towards a server binding")                                           \
  X(response_packets, "packets from a server binding")                                             \
  X(request_bytes, "IP and TCP headers and payload of the request packets")                        \
  X(response_bytes, "IP and TCP headers and payload of the response packets")                      \
  X(connections_opened, "connections added to a table, by a SYN or by request data")              \
  X(connections_closed, "connections ended by a FIN or an RST")                                    \
  X(connections_evicted, "least recently used connections evicted from a full table")              \
  X(connection_events_dropped, "connection events lost because their queue was closed")            \
  X(async_segments_dropped, "segments for a connection whose task had ended")                      \
  X(stream_limit_flushes, "streams offered early because they reached stream-length-limit packets") \
  X(runs_dropped, "stored runs the handler could not consume, dropped")                            \
  X(ack_mismatch_resets, "responses acknowledging request data that cannot be the request's, resetting the connection") \
  X(retransmissions_dropped, "segments whose bytes had all been handed over or held already")        \
  X(foreign_segments_dropped, "segments outside the numbers of a conversation that began with its SYN: an earlier conversation's on the same endpoints") \
  X(closed_segments_dropped, "segments of a connection that had ended, without a SYN to start a new one") \
  X(segments_reordered, "segments held ahead of a gap until the bytes before them arrived or were given up") \
  X(bytes_trimmed, "bytes of arriving segments dropped because they had been handed over or held already") \
  X(holes, "gaps given up as lost: handed over as holes that the handler skips")                    \
  X(hole_bytes, "bytes of the streams lost in holes")                                              \
  X(held_budget_drops, "connections whose stored segments were dropped to keep all within the process's budget") \
  X(early_frames_skipped, "frames a capture lane skipped because they were captured before every lane had joined the fanout group") \
  X(held_budget_asks, "drops of a connection's stored segments that another task asked of the connection's own task")
// Builds the SnifferCounters type from the list above. Each entry becomes a member reached by its
// name, as in Counters().holes.Add() or Counters().hole_bytes.Add(lost), with an optional amount.
QX_COUNTER_SET(SnifferCounters, QX_SNIFFER_COUNTERS);

// The process-wide counters; never destroyed.
SnifferCounters& Counters();

}  // namespace qx::sniffer
