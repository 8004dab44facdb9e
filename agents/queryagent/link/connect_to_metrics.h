// The link to the companion agent (qx-cassa-metrics): query samples go out,
// server-variable records come back, over the local agent link.
#pragma once

#include <cstdint>
#include <string>

#include "agents/common/link/connect_agents.h"
#include "agents/common/link/metric_agent_data.h"
#include "api-client/query_sample.h"
#include "core/runtime/chan.h"

namespace qx::queryagent {

// Name of the companion agent, part of the socket path. Program entry sets
// it; read-only afterwards.
extern std::string MetricsAgentName;

// <runDir>/<MetricsAgentName>_<hostID>/ipc
std::string MetricsSocketPath(const std::string& runDir, uint64_t hostID);

// Keeps the link to the companion agent until it stops, then sends 1 on
// quit (waiting for the receiver) and returns. Its workers: the
// server-variable reader (check-in "collectServerVars"), which hands
// records whose Type is not 0 to metricState when there is one, and, when
// samples is present, the sample sender (check-in "forwardSamples"). The
// link's own check-in name is "connectToMetrics"; all three record into
// `checkins`, which must outlive the link. The link stops when samples is
// closed or when the run loop closes exitRequest, which this fills in once
// the link has started.
void ConnectToMetrics(rt::ChanPtr<api_client::QuerySample> samples, rt::ChanPtr<int> quit, const std::string& runDir,
                      uint64_t hostID, rt::ChanPtr<common::MetricAgentData> metricState,
                      common::ExitRequestSlot* exitRequest, checkin::Table& checkins,
                      const common::LinkOptions& opts = {});

}  // namespace qx::queryagent
