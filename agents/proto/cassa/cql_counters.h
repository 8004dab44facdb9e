// The Cassandra decoder's process-wide counters, across every connection.
// Tests read them (Counters().Snapshot()) to see what the decoder did with a
// capture; the agent reports those that count lost or degraded data once a
// second with its losses (agents/queryagent/selftel/losses.h).
#pragma once

#include "core/counters/counters.h"

namespace qx::cassa {

// An X-macro list. Each X(name, description) entry becomes one counter, and its name is also the
// string that readers pass to Get, as in Get("unmatched_responses"), so renaming an entry breaks
// those lookups. To add a counter, add one entry here; QX_COUNTER_SET below builds the type from
// this list. Some counters count subsets of others. For example, orphan_responses counts only
// unmatched responses that are neither a server EVENT nor the answer to an untracked request.
#define QX_CASSA_COUNTERS(X)                                                                           \
  X(frames, "whole frames read, both directions")                                                      \
  X(corrupt_frames, "frames given up as unreadable; the stored bytes of their direction go with them") \
  X(frames_lost_to_holes, "frames dropped because they ran into a hole of the stream (those whose start was handed over)") \
  X(resyncs, "frame starts found by searching, after a hole swallowed the header that said where") \
  X(decompress_failures, "compressed bodies that did not decode")                                      \
  X(unmatched_responses, "responses whose stream id had no pending request")                           \
  X(orphan_responses, "unmatched responses that are not a server EVENT nor the answer to a request not tracked (REGISTER, BATCH): their request was lost or already reported") \
  X(ambiguous_responses, "responses not paired because frames of both directions may have been lost whole since their stream id's request: its answer and a later request on the id; the request is reported without a response") \
  X(unanswered_requests, "requests reported without their response: at a flush of both directions or the connection's end, on a new request on their stream id, their response lost in a hole, or under the pending budgets") \
  X(budget_flushes, "times a connection's pending requests went over their byte budget and were ended") \
  X(process_budget_reports, "pending requests reported early, oldest first, to stay within the process's budget") \
  X(budget_reports, "requests reported at once, without their response, because no budget could hold them") \
  X(events_sent, "query events put on the query-event queue")                                          \
  X(events_dropped, "query events lost because the query-event queue was closed")                      \
  X(recovered_faults, "faults caught while a frame was read or handled")                               \
  X(decode_budget_waits, "large decompressed bodies that waited for other tasks to give theirs back")
// Builds the DecoderCounters type from the list above. The counts only grow and are shared by
// every connection and every run in the process. Tests therefore take Counters().Snapshot() before
// a capture and read Snapshot().Since(before).Get(name) after it. A capture that leaves two
// unmatched responses then reads 2, whatever earlier tests counted.
QX_COUNTER_SET(DecoderCounters, QX_CASSA_COUNTERS);

// The process-wide counters; never destroyed.
DecoderCounters& Counters();

}  // namespace qx::cassa
