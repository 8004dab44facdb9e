// Program entry of qx-cassa-query: fixes the product identity, registers the
// decoder's option, runs the option handling and start-up checks, derives the
// decoder and analytics settings, and hands over to the run loop.
#include <exception>
#include <string>
#include <vector>

#include "agents/common/fatal.h"
#include "agents/options/supervisor_options.h"
#include "agents/proto/cassa/cql_connection_state.h"
#include "agents/proto/cassa/cql_counters.h"
#include "agents/queryagent/link/connect_to_metrics.h"
#include "agents/queryagent/sample_comments.h"
#include "agents/qx-cassa-query/texts.h"
#include "agents/snifferagent/config_init.h"
#include "agents/snifferagent/run_sniffer_agent.h"
#include "core/runtime/exit.h"
#include "core/runtime/memory.h"
#include "core/signals/signals.h"
#include "core/sigpipe/sigpipe.h"
#include "log/log.h"

namespace {

using namespace qx;

constexpr const char* kProgramName = "qx-cassa-query";
constexpr const char* kVersion = "1.0.0";
constexpr const char* kSynopsis =
    "Tarnwick's Cassandra query capture agent.\nSee --license for the terms governing your usage of this program.";
constexpr const char* kDefaultConfigFiles = "/etc/tarnwick/qx-cassa-query.conf,/etc/tarnwick/global.conf";
constexpr const char* kEnvPrefix = "QX";

void configInit(const std::vector<std::string>& args) {
  using namespace qx::snifferagent;
  // Product identity in the analytics settings.
  Settings.metrics_agent_name = "qx-cassa-metrics";
  Settings.query_agent_metric_name = "qx_cassa_query";
  Settings.host_type = "cassa";
  queryagent::MetricsAgentName = Settings.metrics_agent_name;
  // The configuration template.
  Config.Name = kProgramName;
  Config.Version = config::Version{kVersion};
  Config.Synopsis = kSynopsis;
  Config.ConfigFile = kDefaultConfigFiles;
  Config.EnvPrefix = kEnvPrefix;
  // The sniffer reports incomplete payloads; no identifier prefix is collapsed.
  SnifferReportIncompletePayload = true;
  DigestPrefixes.clear();
  // The decoder's own option.
  Config.Init();
  RegisterSlowQueryTime(Config, Options);
  // Every other option, the start-up checks and the derived settings.
  ConfigInit(qx_build_stamp, qx_license_text, args);
  // Query texts are kept whenever samples or the CSV query log can use them.
  Settings.capture_query_fulltext = !Options.disable_sampling || !Options.query_log.empty();
  // Samples restricted to comments need the digester to keep them.
  Settings.capture_comments = Settings.sample_only_comments;
  // Every event counts in the metrics, however short.
  Settings.minimum_duration = std::chrono::nanoseconds(-1);
}

// The Cassandra decoder's settings, from the options and what start-up derived.
cassa::Settings decoderSettings() {
  using namespace qx::snifferagent;
  queryagent::SampleOnlyComments = Settings.sample_only_comments;
  queryagent::CommentPattern = Settings.comment_pattern;
  cassa::Settings s;
  s.SlowQueryDuration = Options.slow_query_time;
  s.CaptureQueryFulltext = Settings.capture_query_fulltext;
  s.BaseDigestFlags = Settings.capture_comments ? digest::kCaptureComments : 0;
  s.ApplyCommentsToSample = &queryagent::ApplyCommentsToSample;
  // The decoder's losses are reported with the agent's.
  HandlerCounters = [] { return cassa::Counters().Snapshot(); };
  return s;
}

// Which supervisor descriptors (3 and 4) the process received, seen before
// any shared-library or static initialiser runs: the unwinder that the
// allocator library loads opens a pipe as soon as it initialises, and that
// pipe would take both numbers.
void CheckStdStreamsAtLoad(int, char**, char**) { options::CheckStdStreams(); }
__attribute__((section(".preinit_array"), used)) void (*const checkStdStreamsAtLoad)(int, char**, char**) =
    CheckStdStreamsAtLoad;

}  // namespace

int main(int argc, char** argv) {
  // SIGHUP, SIGINT and SIGTERM end the process at once until the run loop's
  // signal task takes them: start-up never holds one back, whatever it waits
  // for (the configuration fetch, a log write that blocks).
  (void)signals::InstallStandardSignals();
  // A peer that hangs up costs a write error, never the process.
  sigpipe::Ignore();
  // Huge frame bodies decoded on several tasks leave no copies behind.
  rt::ReturnLargeBlocksToTheSystem();
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    configInit(args);
    snifferagent::RunSnifferAgent(qx_build_stamp, false,
                                  cassa::NewHandlerFactory(snifferagent::QueryEvents, decoderSettings()));
  } catch (...) {
    common::CatchPanic(std::current_exception());
  }
  rt::Exit(0);
}
