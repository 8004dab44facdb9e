// The run loop's capture: from a capture file, or live from every device
// whose bindings resolved, with the capture watchdog and each device's
// packet statistics beside it. Internal to the run loop.
#pragma once

#include <functional>

#include "agents/common/polytick/polytick.h"
#include "agents/proto/tcp/sniffer/reader/tcp_connection_handler.h"
#include "agents/queryagent/selftel/self_telemetry.h"
#include "agents/snifferagent/task_table.h"
#include "agents/snifferagent/worker_tasks.h"

namespace qx::snifferagent {

// A live capture on a capture-device that does not exist ends start-up at
// once (status 1), naming the device: the bindings cannot match on it.
void requireCaptureDevice();

// Captures the file of dump-file on the calling thread until it is exhausted
// or the capture stops.
void captureFile(const sniffer::TcpConnectionHandlerFactory& factory, const RunQueues& q, const RunContext& run);

// Every capture but the last runs as a task of the table, which waits for
// its capture to end before the queues it feeds are closed; the last runs on
// the calling thread, until it ends. The capture watchdog and each device's
// packet statistics run beside them.
void captureLive(const sniffer::TcpConnectionHandlerFactory& factory, const RunQueues& q, const RunContext& run,
                 const polytick::TickerPtr& hub, TaskTable& tasks,
                 const queryagent::SelfTelemetrySettings& selfTelemetry);

// The no-traffic callback of the capture watchdog: the "No TCP Captured"
// event, the task "Pcap" recorded as failed and a check-in, unless dry-run.
std::function<void()> noTrafficCallback(const RunQueues& q, const RunContext& run);

}  // namespace qx::snifferagent
