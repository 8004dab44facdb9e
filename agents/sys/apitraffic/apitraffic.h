// The API-traffic task: once a second it publishes the vendor API client's
// request and body-byte counters as metric points.
#pragma once

#include <cstdint>
#include <string>

#include "agents/checkin/checkin.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"

namespace qx::sys {

// On every tick: a Sample for the tick's second with the running totals
// "agents.<agent>.api.total.req_count" and ".total.bytes_sent" and the bytes
// per endpoint ("agents.<agent>.api.<key>.bytes_sent"), all type 'd', and
// the increases since the previous tick as "agents.all.api.total.req_count"
// and ".bytes_sent" (type 'c', left out when nothing was added). The Sample
// goes to `samples` with a blocking send, then the task reports Ok.
// Returns when the tick queue (or `samples`) is closed.
//
// The previous totals are kept for the process, so a restarted task goes on
// from where the last one stopped instead of reporting the whole history
// again as one second's increase.
void GetApiTraffic(rt::Chan<telemetry::Sample>& samples, uint64_t hostId, const std::string& agent,
                   rt::Chan<rt::WallTime>& ticker, checkin::State& checkinState);

// Forgets the previous totals; tests only.
void ResetApiTrafficForTest();

}  // namespace qx::sys
