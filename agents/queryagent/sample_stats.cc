#include "agents/queryagent/sample_stats.h"

#include <chrono>
#include <string>
#include <utility>

#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "core/credmask/credmask.h"
#include "core/runtime/fault.h"
#include "core/runtime/stage.h"
#include "log/log.h"

namespace qx::queryagent {

namespace {

using filter::AUDIT;
using filter::DROP;
using filter::IMPORTANT;
using filter::RATELIMITED;
using filter::SAMPLE;

double seconds(rt::Duration d) {
  const int64_t ns = d.count();
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) * 1e-9;
}

uint32_t unixSecond(rt::WallTime t) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

class loop {
 public:
  loop(queries::DigestQueue& dq, rt::Chan<api_client::QuerySample>* samples, rt::Chan<SampleDigestState>& states,
       const SampleSettings& settings)
      : dq_(dq), samples_(samples), states_(states), s_(settings), chain_(BuildSampleChain(settings)) {}

  // Whether the loop takes samples (and so runs its chain).
  bool sampling() const { return samples_ != nullptr; }

  // now: when the loop took the event from its input.
  void handle(const query::QueryEvent& e, rt::WallTime now) {
    if (e.IsBlacklisted()) return;
    if (!s_.dryRun && !e.Digest().empty()) queueDigest(e);
    if (samples_ == nullptr) return;

    const filter::Result r = chain_.Check(now, e);
    // Most events get no sample and no report.
    if ((r & (DROP | SAMPLE | IMPORTANT | RATELIMITED)).Empty()) return;
    if (r.Has(IMPORTANT)) report(SampleDigestState::kSampleImportant);
    if (r.Has(AUDIT | IMPORTANT)) report(SampleDigestState::kSampleAudit);
    if (r.Has(RATELIMITED)) report(SampleDigestState::kSampleRateLimited);
    if (r.Has(DROP)) {
      report(SampleDigestState::kSampleDropped);
      return;
    }
    if (!r.Has(SAMPLE) || e.QueryID() == 0) return;
    sample(e, r.Has(IMPORTANT));
  }

  // Sends the reports of the events handled since the last call, in order,
  // waiting for room as each report's own send did: one queue operation and
  // at most one wake-up of the self-telemetry per batch of events.
  void flushReports() { reports_.SendTo(states_); }

 private:
  void report(SampleDigestState st) { reports_.Put(st); }

  void queueDigest(const query::QueryEvent& e) {
    const queries::QueueStatus st = dq_.QueueQueryDigest(e.QueryID(), e.Digest());
    switch (st) {
      case queries::QueueStatus::kQueued:
        report(SampleDigestState::kDigestSent);
        if (s_.queryLog) s_.queryLog->LogQuery(e);
        break;
      case queries::QueueStatus::kKnown:
        break;
      case queries::QueueStatus::kFull:
        report(SampleDigestState::kDigestDiscarded);
        break;
      default:
        log::Debugln{"Unknown status queueing digest:", static_cast<int>(st)};
    }
  }

  void sample(const query::QueryEvent& e, bool important) {
    // Masked before the cut, so that a cut literal cannot show part of a password.
    std::string text = credmask::MaskCredentials(e.Text());
    bool truncated = false;
    const int64_t limit = important ? s_.maxImportantSampleLength : s_.maxSampleLength;
    if (limit > 0 && text.size() > static_cast<uint64_t>(limit)) {
      text.resize(static_cast<size_t>(limit));
      truncated = true;
      if (important) {
        log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.", e.QueryID(),
                    e.Action());
      } else {
        log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", e.QueryID(), e.Action());
      }
    } else {
      log::Debugf("capturing sample for %016x/%s", e.QueryID(), e.Action());
    }

    api_client::QuerySample qs;
    qs.Query = e.QueryID();
    qs.Database = e.Database();
    qs.User = e.User();
    qs.Origin = e.Origin();
    qs.ApplicationName = e.ApplicationName();
    qs.Host = s_.hostID;
    qs.Ts = unixSecond(e.Timestamp());
    qs.Latency = seconds(e.Duration());
    qs.Text = std::move(text);
    qs.Truncated = truncated;
    qs.SampleError = e.Error();
    qs.SampleWarnings = e.Warnings();
    qs.ConnectionId = e.ConnectionId();
    if (samples_->try_send(std::move(qs))) {
      report(SampleDigestState::kSampleSent);
    } else {
      log::Debugf("unable to send sample for %016x/%s", e.QueryID(), e.Action());
      report(SampleDigestState::kSampleFailedSend);
    }
  }

  queries::DigestQueue& dq_;
  rt::Chan<api_client::QuerySample>* samples_;
  rt::Chan<SampleDigestState>& states_;
  const SampleSettings& s_;
  SampleChain chain_;
  // Not yet sent; no limit: at most a few reports per event of one batch.
  rt::Stage<SampleDigestState> reports_;
};

}  // namespace

std::unique_ptr<filter::FilterChain> BuildSampleChain(const SampleSettings& settings) {
  std::vector<filter::FilterPtr> filters;
  filters.push_back(std::make_shared<filter::eligible::EligibleFilter>());
  if (settings.sampleMinFamilyTime > 0) {
    filters.push_back(std::make_shared<filter::long_running::LongRunningFilter>(settings.sampleMinFamilyTime));
  }
  for (const auto& make : settings.sampleFilters) filters.push_back(make());
  filters.push_back(filter::probability::New(settings.sampleInterval, settings.maxSampleSlots, settings.rand));
  filters.push_back(std::make_shared<filter::query_error::ErrorFilter>());
  filters.push_back(filter::limit::New(settings.sampleRateLimit));
  return filter::NewFilterChain(filters);
}

SampleChain::SampleChain(std::unique_ptr<filter::FilterChain> chain) : chain_(std::move(chain)) {
  rt::Check(chain_ != nullptr, "SampleChain without a chain");
  shaped_ = true;
  int last = -1;  // the Kind of the previous filter
  for (const filter::FilterPtr& f : chain_->Filters()) {
    filter::Filter* p = f.get();
    Kind kind = Kind::kOther;
    if (auto* el = dynamic_cast<filter::eligible::EligibleFilter*>(p)) {
      kind = Kind::kEligible;
      eligible_ = el;
    } else if (auto* lr = dynamic_cast<filter::long_running::LongRunningFilter*>(p)) {
      kind = Kind::kLongRunning;
      longRunning_ = lr;
    } else if (auto* pr = dynamic_cast<filter::probability::ProbabilityFilter*>(p)) {
      kind = Kind::kProbability;
      probability_ = pr;
    } else if (auto* er = dynamic_cast<filter::query_error::ErrorFilter*>(p)) {
      kind = Kind::kError;
      error_ = er;
    } else if (auto* li = dynamic_cast<filter::limit::LimitFilter*>(p)) {
      kind = Kind::kLimit;
      limit_ = li;
    } else {
      others_.push_back(p);
    }
    steps_.push_back(Step{kind, p});
    const int k = static_cast<int>(kind);
    if (k < last || (k == last && kind != Kind::kOther)) shaped_ = false;
    last = k;
  }
}

// Inlined into Check, which the loop calls for every event.
[[gnu::always_inline]] inline filter::Result SampleChain::checkShaped(rt::WallTime now, const query::QueryEvent& e) {
  filter::Result r;
  if (eligible_ != nullptr) {
    r = eligible_->Apply(now, e, r);
    if (r.Has(DROP)) return r;
  }
  // Of the fixed kinds only eligible drops: the result the others are given
  // has no DROP, and neither has the one they answer.
  if (longRunning_ != nullptr) r = longRunning_->Apply(now, e, r);
  for (filter::Filter* f : others_) {
    r = f->Check(now, filter::QueryEventView(e), r);
    if (r.Has(DROP)) return r;
  }
  if (probability_ != nullptr) r = probability_->Apply(now, e, r);
  if (error_ != nullptr) r = error_->Apply(now, e, r);
  if (limit_ != nullptr) r = limit_->Apply(now, e, r);
  return r;
}

filter::Result SampleChain::checkSteps(rt::WallTime now, const query::QueryEvent& e) {
  filter::Result r;
  for (const Step& s : steps_) {
    switch (s.kind) {
      case Kind::kEligible:
        r = static_cast<filter::eligible::EligibleFilter*>(s.filter)->Apply(now, e, r);
        break;
      case Kind::kLongRunning:
        r = static_cast<filter::long_running::LongRunningFilter*>(s.filter)->Apply(now, e, r);
        break;
      case Kind::kProbability:
        r = static_cast<filter::probability::ProbabilityFilter*>(s.filter)->Apply(now, e, r);
        break;
      case Kind::kError:
        r = static_cast<filter::query_error::ErrorFilter*>(s.filter)->Apply(now, e, r);
        break;
      case Kind::kLimit:
        r = static_cast<filter::limit::LimitFilter*>(s.filter)->Apply(now, e, r);
        break;
      case Kind::kOther:
        r = s.filter->Check(now, filter::QueryEventView(e), r);
        break;
    }
    if (r.Has(DROP)) return r;
  }
  return r;
}

filter::Result SampleChain::Check(rt::WallTime now, const query::QueryEvent& e) {
  return shaped_ ? checkShaped(now, e) : checkSteps(now, e);
}

void SampleStats(query::QueryEventChan& inbound, queries::DigestQueue& digestQueue,
                 rt::Chan<api_client::QuerySample>* outSamples, rt::Chan<SampleDigestState>& outSampleMetrics,
                 const SampleSettings& settings) {
  loop l(digestQueue, outSamples, outSampleMetrics, settings);
  std::vector<query::QueryEventPtr> batch;
  batch.reserve(kSampleStatsBatch);
  while (inbound.recv_many(batch, kSampleStatsBatch)) {
    // The events of a batch are taken together: the filters' "now" is read
    // once for them all.
    const rt::WallTime now = l.sampling() ? settings.clock->Now() : rt::WallTime{};
    for (size_t i = 0; i < batch.size(); ++i) {
      query::PrefetchAhead(batch, i);
      l.handle(*batch[i], now);
    }
    batch.clear();
    l.flushReports();
  }
}

void RunSampleStats(const SampleStatsTask& task, std::shared_ptr<rt::Chan<rt::WallTime>> digestTicks) {
  rt::Check(task.inbound != nullptr && task.droppedSamples != nullptr && task.quitSampleStats != nullptr &&
                task.apiClient != nullptr && task.checkins != nullptr && digestTicks != nullptr,
            "RunSampleStats without its queues");
  auto dq = queries::NewDigestQueue(task.digestQueueSize, task.maxQuerySlots, task.queryObfuscation, task.apiClient,
                                    std::move(digestTicks), *task.checkins);
  // However the loop ends, its digest queue ends with it.
  struct closer {
    std::shared_ptr<queries::DigestQueue> q;
    ~closer() { q->Close(); }
  } closeQueue{dq};
  SampleStats(*task.inbound, *dq, task.samples.get(), *task.droppedSamples, task.settings);
  // The digests queued since the sender's last tick go out at its next one.
  // The loop keeps its tick subscription until then, so that an ordered
  // shutdown (the end of a capture file) does not lose them. A sender with
  // nothing to send (always under dry-run) ends at once; either way it has
  // ended before the loop signals its end, so nothing of it outlives the
  // shutdown.
  dq->Close();
  dq->SenderDone()->recv();
  task.quitSampleStats->send(0);
}

}  // namespace qx::queryagent
