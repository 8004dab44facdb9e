// The run loop's worker tasks, each an entry of its task table, and the
// queues that join them to the capture and to each other. Internal to the
// run loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "agents/queryagent/fanout.h"
#include "agents/queryagent/query_log.h"
#include "agents/queryagent/query_metrics.h"
#include "agents/queryagent/sample_metrics.h"
#include "agents/queryagent/sample_stats.h"
#include "agents/queryagent/selftel/self_telemetry.h"
#include "agents/snifferagent/task_table.h"
#include "api-client/api_client.h"
#include "api-client/query_sample.h"
#include "config/config.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"

namespace qx::snifferagent {

// Who runs, as every part of the run loop names and reports it.
struct RunContext {
  rt::Clock* clock = nullptr;
  std::string name;  // the program
  std::string version;
  uint64_t host = 0;
  bool dryRun = false;
  std::shared_ptr<api_client::Client> client;
};

// The queues between the capture and the workers, and the completion
// signals the shutdown waits on.
struct RunQueues {
  // Every metric producer writes here without waiting: a full queue drops
  // its oldest batch. Read by the aggregator sender, or the dry-run sink.
  rt::ChanPtr<telemetry::Sample> stats;
  rt::ChanPtr<api_client::QuerySample> samples;  // none without sampling
  rt::ChanPtr<int> quitSendSamples;              // only when something consumes samples
  rt::ChanPtr<int> quitSendAgg;
  rt::ChanPtr<int> quitNetWatchdog;
  rt::ChanPtr<int> quitSampleStats;
  rt::ChanPtr<sniffer::ConnectionState> lruChannel;  // connection events of every capture
  // Query events: the decoders deliver them to the fan-out (QueryEvents),
  // which counts them for the metrics on the decoder's task and queues them
  // for the sampling loop.
  std::shared_ptr<queryagent::MetricsConsumer> counted;
  queryagent::MetricsSettings metrics;
  std::shared_ptr<query::QueryEventChan> sampled;
  // What the sampling loop did with each event; every report is a
  // blocking send, so the queue is always read.
  rt::ChanPtr<queryagent::SampleDigestState> droppedSamples;
  rt::ChanPtr<queryagent::LoginEvent> loginEvents;
  rt::ChanPtr<bool> loginEventsDone;
  // Closed once the start-up requests to the API are sent; what else talks
  // to the API waits for it.
  rt::ChanPtr<rt::Unit> startupSent;
};

// Makes the queues and gives the fan-out of the query events its consumers:
// from then on the decoders' deliveries reach them, until the fan-out
// closes.
RunQueues makeRunQueues(const RunContext& run);

// The start-up requests to the API, taken before any worker starts: the
// effective configuration (with fetch-config) and the first check-in (unless
// dry-run), which shows the agent as it is now.
struct StartupRequests {
  bool reportConfig = false;
  config::CurrentOptions currentConfig;
  api_client::AgentStatus firstCheckin;
};
StartupRequests takeStartupRequests(const RunContext& run);

// The entries of the task table, in the order the run loop adds them.
TaskSpec csvWriterTask(std::shared_ptr<queryagent::QueryLog> queryLog);
TaskSpec sampleSinkTask(const RunQueues& q);
TaskSpec companionLinkTask(const RunQueues& q, uint64_t host);
TaskSpec sendLoopTask(const RunQueues& q, uint64_t host);
TaskSpec apiTrafficTask(const RunQueues& q, const RunContext& run);
TaskSpec sampleMetricsTask(const RunQueues& q, const polytick::TickerPtr& hub);
TaskSpec trackSamplesDigestsTask(const RunQueues& q, const queryagent::SelfTelemetrySettings& selfTelemetry);
TaskSpec sampleStatsTask(const RunQueues& q, const RunContext& run, std::shared_ptr<queryagent::QueryLog> queryLog);
TaskSpec snifferEventsTask(const RunQueues& q, const queryagent::SelfTelemetrySettings& selfTelemetry);
TaskSpec loginEventsTask(const RunQueues& q, const queryagent::SelfTelemetrySettings& selfTelemetry);
TaskSpec statsSinkTask(const RunQueues& q);
TaskSpec sendToAggregatorTask(const RunQueues& q);
TaskSpec startupRequestsTask(const RunQueues& q, const RunContext& run, StartupRequests startup);

}  // namespace qx::snifferagent
