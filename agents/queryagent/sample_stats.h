// The sampling loop: for every query event of its fan-out output it offers
// the digest to the digest queue (and writes a CSV row for a new one), runs
// the filter chain, hands a query sample to the companion link when the
// chain says so, and reports each outcome to the self-telemetry.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "agents/queryagent/filter/sample_filter.h"
#include "agents/queryagent/queries/digest_queue.h"
#include "agents/queryagent/query_log.h"
#include "agents/queryagent/sample_filters.h"
#include "api-client/query_sample.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"

namespace qx::filter {
namespace eligible {
class EligibleFilter;
}
namespace long_running {
class LongRunningFilter;
}
namespace query_error {
class ErrorFilter;
}
namespace limit {
class LimitFilter;
}
}  // namespace qx::filter

namespace qx::queryagent {

// Name of the loop in check-ins, and of its digest queue's tick subscription.
inline constexpr const char* kSampleStatsName = "SampleStats";
inline constexpr const char* kDigestQueueTickName = "DigestQueue";

// Most events taken from the input at once.
inline constexpr size_t kSampleStatsBatch = 256;
// Important samples (and separately audit samples) per minute.
inline constexpr int64_t kSampleRateLimit = 120;
// Capacity of the sample queue: a tenth of the query-event queue.
inline constexpr size_t kSampleQueueSize = query::kQueryEventQueueSize / 10;

// One report of the sampling loop to the self-telemetry.
enum class SampleDigestState : uint8_t {
  kSampleSent = 0,         // samples_sent
  kSampleFailedSend = 1,   // samples_failedsend: the sample queue was full
  kSampleAudit = 2,        // samples_audit
  kSampleImportant = 3,    // samples_important
  kSampleRateLimited = 4,  // samples_ratelimited
  kSampleDropped = 5,      // samples_dropped
  kDigestSent = 6,         // digests_sent: newly queued for the API
  kDigestDiscarded = 7,    // digests_discarded: the digest queue was full
};

// What the sampling loop is told at start-up; read-only afterwards.
struct SampleSettings {
  uint64_t hostID = 0;
  // No digest is queued (and no CSV row written); samples are still taken.
  bool dryRun = false;
  // Bytes of text kept in a sample, and in an important one; 0 (or less): all.
  int64_t maxSampleLength = 4096;
  int64_t maxImportantSampleLength = 16384;
  // The long-running filter's threshold in seconds; 0 or less: no such filter.
  double sampleMinFamilyTime = 1.0;
  // The probability filter (sample-interval, max-sample-slots).
  double sampleInterval = 360.0;
  int64_t maxSampleSlots = 7500;
  // The limit filter; 0 or less: no such filter.
  int64_t sampleRateLimit = kSampleRateLimit;
  // The optional filters made at start-up (SampleFilters).
  std::vector<FilterMaker> sampleFilters{};
  // The CSV query log; none when query-log is empty or did not open.
  std::shared_ptr<QueryLog> queryLog{};
  // The filters' "now".
  rt::Clock* clock = &rt::RealClock();
  // The probability filter's random numbers; none: seeded from the system.
  filter::probability::RandFunc rand{};
};

// The chain of a (re)started loop: eligible, long_running (when its
// threshold is above 0), the optional filters, probability, error, limit.
std::unique_ptr<filter::FilterChain> BuildSampleChain(const SampleSettings& settings);

// A filter chain as the sampling loop runs it on query events: the chain's
// filters in their order, each of the kinds the chain always has (eligible,
// long_running, probability, error, limit) called directly on the query
// event, any other through the filter event interface. It answers what the
// chain's own Check answers for the event, with the same calls of every
// filter's state and random numbers.
class SampleChain {
 public:
  explicit SampleChain(std::unique_ptr<filter::FilterChain> chain);

  filter::Result Check(rt::WallTime now, const query::QueryEvent& e);

  const filter::FilterChain& Chain() const { return *chain_; }
  // Whether the chain has the form that BuildSampleChain gives it, which
  // Check runs without a loop over its filters.
  bool Shaped() const { return shaped_; }

 private:
  enum class Kind : uint8_t { kEligible, kLongRunning, kOther, kProbability, kError, kLimit };
  struct Step {
    Kind kind;
    filter::Filter* filter;  // owned by chain_
  };
  filter::Result checkShaped(rt::WallTime now, const query::QueryEvent& e);
  filter::Result checkSteps(rt::WallTime now, const query::QueryEvent& e);

  std::unique_ptr<filter::FilterChain> chain_;
  std::vector<Step> steps_;
  // The form of BuildSampleChain: the kinds in the order of Kind, each
  // fixed one at most once; the absent ones are null.
  bool shaped_ = false;
  filter::eligible::EligibleFilter* eligible_ = nullptr;
  filter::long_running::LongRunningFilter* longRunning_ = nullptr;
  std::vector<filter::Filter*> others_;
  filter::probability::ProbabilityFilter* probability_ = nullptr;
  filter::query_error::ErrorFilter* error_ = nullptr;
  filter::limit::LimitFilter* limit_ = nullptr;
};

// Runs the loop on the calling thread until inbound is closed and drained.
// outSamples absent: sampling is disabled (digests only). The reports of
// each batch of events taken from inbound go out together, in order, with a
// blocking send on outSampleMetrics once the batch is handled; a sample is
// offered to outSamples without waiting. The filters' "now" for the events
// of a batch is the time the loop took the batch (one reading of the
// clock). Sample texts have their credentials masked before they are cut to
// the length limit.
void SampleStats(query::QueryEventChan& inbound, queries::DigestQueue& digestQueue,
                 rt::Chan<api_client::QuerySample>* outSamples, rt::Chan<SampleDigestState>& outSampleMetrics,
                 const SampleSettings& settings);

// What the run loop hands the sampling loop's task.
struct SampleStatsTask {
  std::shared_ptr<query::QueryEventChan> inbound{};  // fan-out output 1
  rt::ChanPtr<api_client::QuerySample> samples{};    // none with disable-sampling
  rt::ChanPtr<SampleDigestState> droppedSamples{};   // digest-queue-size
  rt::ChanPtr<int> quitSampleStats{};                // capacity 0
  std::shared_ptr<queries::ApiClient> apiClient{};   // the API client's query service
  checkin::Table* checkins{};                        // where the digest sender records its status
  int64_t digestQueueSize = 500;                     // digest-queue-size
  int64_t maxQuerySlots = 5000;                      // max-query-slots
  int64_t queryObfuscation = 0;                      // query-obfuscation
  SampleSettings settings{};
};

// The body of the robust task "SampleStats", whose tick subscription
// "DigestQueue" gives digestTicks: makes the digest queue on those ticks,
// runs SampleStats, and when it returns closes the digest queue, waits
// (unless dry-run) for the queue's last send at the next tick, and sends 0
// on quitSampleStats (waiting for the run loop to take it). A fault closes
// the digest queue too, and its restart makes a new one.
void RunSampleStats(const SampleStatsTask& task, std::shared_ptr<rt::Chan<rt::WallTime>> digestTicks);

}  // namespace qx::queryagent
