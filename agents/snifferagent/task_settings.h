// What the run loop's workers are started with, taken from the options and
// the start-up settings: one function per kind of worker, so that the task
// table says only which task runs on which queues. Internal to the run loop.
#pragma once

#include <memory>
#include <string>

#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/queryagent/query_log.h"
#include "agents/queryagent/query_metrics.h"
#include "agents/queryagent/sample_stats.h"
#include "agents/queryagent/selftel/self_telemetry.h"
#include "core/runtime/clock.h"

namespace qx::snifferagent {

// Every connection sniffer's settings but its connection-event queue.
sniffer::SnifferSettings snifferSettings();

// The self-telemetry samplers' settings.
queryagent::SelfTelemetrySettings selfTelemetrySettings(rt::Clock& clock);

// The query metrics' settings.
queryagent::MetricsSettings metricsSettings(rt::Clock& clock);

// The sampling loop's limits and sample settings; its queues and API client
// are left to the run loop.
queryagent::SampleStatsTask sampleStatsSettings(std::shared_ptr<queryagent::QueryLog> queryLog);

// The start-up line the run loop logs once the tick hub is made.
std::string startupLine();

}  // namespace qx::snifferagent
