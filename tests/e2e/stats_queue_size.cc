// Linked only into qx-cassa-query-e2e, never into the program that ships:
// before program entry it sets the capacity of the run loop's queue of metric
// batches from E2E_STATS_QUEUE_SIZE, so that a test of an aggregator that
// stops accepting fills the queue in seconds rather than minutes.
#include <cstdlib>

#include "agents/snifferagent/run_sniffer_agent.h"

namespace {

struct StatsQueueSizeFromEnv {
  StatsQueueSizeFromEnv() {
    const char* v = std::getenv("E2E_STATS_QUEUE_SIZE");
    if (v == nullptr || *v == '\0') return;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (*end == '\0' && n > 0) qx::snifferagent::StatsQueueSize = n;
  }
};

const StatsQueueSizeFromEnv statsQueueSizeFromEnv;

}  // namespace
