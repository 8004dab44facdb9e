// The agent's run loop: the single-instance lock, the tick hub, the queues
// and worker tasks, the capture of every device (or of a capture file) and
// the ordered shutdown.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agents/proto/query/query_event.h"
#include "agents/proto/tcp/sniffer/reader/tcp_connection_handler.h"
#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/queryagent/fanout.h"
#include "agents/snifferagent/task_table.h"
#include "core/counters/counters.h"
#include "core/runtime/clock.h"

namespace qx::snifferagent {

// Where the decoders deliver their query events: the fan-out, made before
// program entry builds the handler factory; the run loop gives it its
// consumers before the capture starts and closes it when the capture ends.
extern std::shared_ptr<queryagent::FanOut> QueryEvents;

// The protocol decoder's counters, read once a second with the agent's
// losses (agents/queryagent/selftel/losses.h); program entry sets them.
// None: the decoder's losses read 0.
extern std::function<counters::Snapshot()> HandlerCounters;

// Runs the agent until the capture on the calling thread ends, then shuts
// down in order and returns (the caller ends the process with status 0).
// Timers and signals may end the process first.
void RunSnifferAgent(const std::string& buildStamp, bool measureConnectionLatency,
                     sniffer::TcpConnectionHandlerFactory handlerFactory);

// Capacity of the connection-event queue (lruChannel).
inline constexpr size_t kConnectionEventQueueSize = 64;
// Capacity of `stats`, the metric batches on their way to the aggregator.
inline constexpr size_t kStatsQueueSize = 400;
// The capacity the run loop gives `stats`: kStatsQueueSize. The end-to-end
// build of the agent may make it smaller, so that a short test fills it.
extern size_t StatsQueueSize;
// Capacity of `samples`, the query samples on their way to the companion
// agent: a tenth of the query-event queue.
inline constexpr size_t kSamplesQueueSize = query::kQueryEventQueueSize / 10;

// The task that captures one device other than the last: a dry subscription
// named `subscription` while the sniffer runs; when its capture ends (every
// capture ends with the first that does) the shutdown may go on, and 10 s
// later the task ends the process ("Forcing exit from <device> sniffer").
TaskSpec CaptureTask(sniffer::TcpConnectionSnifferPtr sn, const std::string& subscription, const std::string& device,
                     rt::Clock& clock);

}  // namespace qx::snifferagent
