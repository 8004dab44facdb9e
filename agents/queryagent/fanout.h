// The fan-out: copies every query event of the decoder's queue onto several
// output queues, one per consumer (the query metrics, the sampling loop).
// Events move in batches: one queue operation and at most one wake-up per
// batch on the input and on every output, not one per event.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "agents/proto/query/query_event.h"

namespace qx::queryagent {

struct FanOutputs {
  // The receive sides, blocking outputs first, each of capacity `buffer`
  // (at least 1).
  std::vector<std::shared_ptr<query::QueryEventChan>> outputs;
  // Events that a dropping output did not take because it was full.
  std::shared_ptr<std::atomic<uint64_t>> dropped;
};

// Starts the fan-out task over `input` and returns its outputs at once.
// Outputs 0 .. cntBlocking-1 get every event with a blocking send, so a slow
// consumer there slows the input; the next cntNonblocking outputs take what
// fits and drop the rest (counted, with the DEBUG line "Fanout did not write
// to channel!" once per batch that lost events). When the input is closed
// and drained the task closes every output and ends.
FanOutputs FanOut(std::shared_ptr<query::QueryEventChan> input, size_t buffer, int cntBlocking, int cntNonblocking);

}  // namespace qx::queryagent
