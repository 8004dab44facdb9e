// The API-traffic task: once a second it publishes the vendor API client's
// request and body-byte counters as metric points.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "agents/checkin/checkin.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"

namespace qx::sys {

// The totals last published. The run loop keeps one for the process, so a
// restarted task goes on from where the last one stopped instead of
// reporting the whole history again as one second's increase.
struct ApiTrafficTotals {
  std::mutex mu;
  uint64_t requests = 0;
  uint64_t bytes = 0;
};

// On every tick: a Sample for the tick's second with the running totals
// "agents.<agent>.api.total.req_count" and ".total.bytes_sent" and the bytes
// per endpoint ("agents.<agent>.api.<key>.bytes_sent"), all type 'd', and
// the increases since `previous` as "agents.all.api.total.req_count" and
// ".bytes_sent" (type 'c', left out when nothing was added), which then
// become `previous`. The Sample goes to `samples` with a blocking send, then
// the task reports Ok. Returns when the tick queue (or `samples`) is closed.
void GetApiTraffic(rt::Chan<telemetry::Sample>& samples, uint64_t hostId, const std::string& agent,
                   rt::Chan<rt::WallTime>& ticker, checkin::State& checkinState, ApiTrafficTotals& previous);

}  // namespace qx::sys
