/*
 * Runs the aggregator sender task and builds the queue it reads. SendToAggregator records its
 * check-in status, probes the address list with ProbeAggregatorURIs and hands the queue to the
 * binary or text sender. The probe's ending callback watches whether that queue is closed.
 * NewStatsQueue gives the queue a drop-oldest policy and a shared, rate-limited drop warning.
 */
#include "agents/common/aggregator/send_to_aggregator.h"

#include <memory>
#include <mutex>

#include "agents/checkin/checkin.h"
#include "agents/common/aggregator/wire/aggregator_client.h"
#include "agents/common/aggregator/wire/sender.h"
#include "core/runtime/exit.h"
#include "log/log.h"

namespace qx::common::aggregator_task {

namespace agg = qx::aggregator_wire;

namespace {

// An entry counts as reachable when a client is made and an empty Write returns no error; once
// created, the client is closed either way.
rt::Error probe(const std::string& uri) {
  auto [c, err] = agg::NewClient("auto", uri);
  if (err) return err;
  auto [n, werr] = c->Write({});
  (void)n;
  c->Close();
  return werr;
}

class stdLogger : public agg::Logger {
 public:
  void Output(const std::string& text) override { log::Write{log::ERROR, text}; }
  void OutputFatal(const std::string& text) override {
    log::detail::ArmFatalExit();
    log::detail::EmitFatal(text, log::SourceLocation::current());
  }
  void Exit() override { rt::Exit(1); }
};

}  // namespace

agg::Logger& StdLogger() {
  // Allocated once and never deleted, so the returned reference stays valid during static
  // destruction at exit.
  static auto* l = new stdLogger();
  return *l;
}

std::optional<std::string> ProbeAggregatorURIs(const std::vector<std::string>& aggregatorURI, bool useBinProto,
                                               rt::Clock& clock, const std::function<bool()>& ending) {
  // One start time serves the whole list: time spent retrying one entry comes out of the budget of
  // the entries after it.
  const rt::WallTime start = clock.Now();
  for (const auto& uri : aggregatorURI) {
    if (!useBinProto && !uri.empty() && uri[0] == '/') {
      log::Printf("Ignoring aggregator URI %s: %v", uri, "plain over unix socket not yet supported");
      continue;
    }
    for (;;) {
      rt::Error err = probe(uri);
      if (!err) {
        log::Printf("Using aggregator URI %s", uri);
        return uri;
      }
      // If probes fail instantly, one entry is tried at 0, 300, ..., 3900 ms and once more at 4200
      // ms, then given up.
      if (clock.Now() - start < kProbeBudget && !(ending && ending())) {
        clock.SleepFor(kProbeRetry);
        continue;
      }
      log::Printf("Ignoring aggregator URI %s: %v", uri, err.String());
      break;
    }
  }
  return std::nullopt;
}

void SendToAggregator(const std::vector<std::string>& aggregatorURI, bool useBinProto,
                      rt::ChanPtr<telemetry::Sample> samples, rt::ChanPtr<int> sendToAggrExited,
                      checkin::Table& checkins, rt::Clock& clock, agg::Logger& l) {
  struct exitOnReturn {
    checkin::StatePtr st;
    // Runs on return or stack unwinding, so Exited follows Started without each path having to
    // record it.
    ~exitOnReturn() { st->Exit(); }
  } state{checkins.Start(kCheckinName)};

  std::optional<std::string> uri =
      ProbeAggregatorURIs(aggregatorURI, useBinProto, clock, [&samples] { return samples->closed(); });
  if (!uri) log::Fatalf("No valid aggregator URIs");
  if (useBinProto) {
    agg::SendGobsToAggregator(std::move(samples), std::move(sendToAggrExited), *uri, l, clock);
  } else {
    agg::SendTextToAggregator(std::move(samples), std::move(sendToAggrExited), *uri, l, clock);
  }
}

rt::ChanPtr<telemetry::Sample> NewStatsQueue(size_t capacity, rt::Clock& clock) {
  auto q = rt::MakeChan<telemetry::Sample>(capacity, rt::Overflow::kDropOldest);
  // Shared by every producer that may overflow the queue.
  struct warning {
    explicit warning(rt::Clock& c) : limit(c, kDropWarnInterval) {}
    std::mutex mu;
    agg::logLimiter limit;
  };
  auto w = std::make_shared<warning>(clock);
  // Producers share this callback, so the limiter is read under the mutex and the warning is
  // written after the lock is released.
  q->on_drop([w](uint64_t dropped) {
    bool allow;
    {
      std::lock_guard<std::mutex> lk(w->mu);
      allow = w->limit.Allow();
    }
    if (allow) log::Warnf(kDropWarning, dropped);
  });
  return q;
}

void DrainSamples(rt::ChanPtr<telemetry::Sample> samples) {
  // Each Sample taken is discarded; recv's empty result ends the loop.
  while (samples->recv()) {
  }
}

}  // namespace qx::common::aggregator_task
