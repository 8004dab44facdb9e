#include "agents/queryagent/selftel/self_telemetry.h"

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/queryagent/ratedetector/ratedetector.h"
#include "agents/queryagent/selftel/losses.h"
#include "core/runtime/select.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace qx::queryagent {

namespace {

// How many queued values are taken before the tick queue is looked at again.
constexpr int kRunBetweenTicks = 64;

enum class Ended { kInput, kTicker, kOutput };

// Serves a queue of values and a tick queue from one task, as a select over
// both would, but takes queued values without building a select for each:
// the tick queue is looked at before every run of values, so a busy input
// never holds a tick back for long. onTick answers false to stop (its output
// is closed).
template <class T, class OnValue, class OnTick>
Ended Serve(rt::Chan<T>& in, rt::Chan<rt::WallTime>& ticker, OnValue onValue, OnTick onTick) {
  for (;;) {
    std::optional<rt::WallTime> tick;
    switch (ticker.try_recv(tick)) {
      case rt::RecvStatus::kOk:
        if (!onTick(*tick)) return Ended::kOutput;
        break;
      case rt::RecvStatus::kClosed:
        return Ended::kTicker;
      case rt::RecvStatus::kEmpty:
        break;
    }
    std::optional<T> v;
    rt::RecvStatus st = rt::RecvStatus::kEmpty;
    int n = 0;
    while (n < kRunBetweenTicks && (st = in.try_recv(v)) == rt::RecvStatus::kOk) {
      onValue(*v);
      ++n;
    }
    if (st == rt::RecvStatus::kClosed) return Ended::kInput;
    if (n > 0) continue;

    // Nothing is ready: wait for either.
    std::optional<Ended> ended;
    rt::Select sel;
    sel.recv<T>(in, [&](std::optional<T> x) {
      if (x) {
        onValue(*x);
      } else {
        ended = Ended::kInput;
      }
    });
    sel.recv<rt::WallTime>(ticker, [&](std::optional<rt::WallTime> t) {
      if (!t) {
        ended = Ended::kTicker;
      } else if (!onTick(*t)) {
        ended = Ended::kOutput;
      }
    });
    sel.wait();
    if (ended) return *ended;
  }
}

ts::Ts TickSecond(rt::WallTime t) {
  return static_cast<ts::Ts>(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()));
}

telemetry::Sample NewBatch(const SelfTelemetrySettings& settings, rt::WallTime tick) {
  telemetry::Sample s;
  s.Host = settings.hostID;
  s.Timestamp = TickSecond(tick);
  return s;
}

// Every loss kind's running count, in the order of the kinds.
void PutLosses(telemetry::Sample& s, const LossReading& r) {
  const std::vector<std::string>& names = LossPointNames();
  for (size_t i = 0; i < names.size() && i < r.counts.size(); ++i) {
    s.Put(names[i], static_cast<double>(r.counts[i]), telemetry::kCumulative);
  }
}

// Sends the batch unless dry-run; false once outMetrics is closed.
bool Publish(rt::Chan<telemetry::Sample>& outMetrics, telemetry::Sample s, const SelfTelemetrySettings& settings) {
  if (settings.dryRun) return true;
  return outMetrics.send(std::move(s));
}

// The metric names of the eight sampling-loop states, by state value.
constexpr std::array<const char*, 8> kStateNames = {
    "samples_sent",        "samples_failedsend", "samples_audit", "samples_important",
    "samples_ratelimited", "samples_dropped",    "digests_sent",  "digests_discarded",
};

// The metric names of connection events 1 to 8, at index kind - 1.
constexpr std::array<const char*, 8> kConnectionEventNames = {
    ".open.syn.tput",  ".open.nosyn.tput", ".open.hint.tput",  ".close.fin.tput",
    ".close.rst.tput", ".close.lru.tput",  ".close.hint.tput", ".close.decoder.tput",
};
constexpr size_t kOpenKinds = 3;  // kinds 1 to 3 open a connection, 4 to 8 close one

// A running total of a 32-bit counter that wraps: each reading adds the
// change since the previous one, modulo 2^32.
class WrapTotal {
 public:
  uint64_t Add(uint32_t reading) {
    total_ += static_cast<uint32_t>(reading - last_);
    last_ = reading;
    return total_;
  }
  uint64_t Total() const { return total_; }

 private:
  uint32_t last_ = 0;
  uint64_t total_ = 0;
};

}  // namespace

void TrackSamplesDigests(rt::Chan<SampleDigestState>& inbound, rt::Chan<rt::WallTime>& ticker,
                         rt::Chan<telemetry::Sample>& outMetrics, const SelfTelemetrySettings& settings) {
  const std::string prefix = "agents." + settings.queryAgentMetricName + ".";
  std::array<std::string, kStateNames.size()> names;
  for (size_t i = 0; i < names.size(); ++i) names[i] = prefix + kStateNames[i] + ".tput";
  const std::string avgName = prefix + "digests.avg_tput";
  const std::string highName = prefix + "digests.high_rate";

  std::array<uint64_t, kStateNames.size()> counts{};
  bool unsent = false;  // counts changed since the last batch
  ratedetector::Detector detector = ratedetector::New(settings.maxAvgDigestRate);
  rt::Clock& clock = *settings.clock;

  auto onState = [&](SampleDigestState state) {
    const rt::WallTime now = clock.Now();
    const auto v = static_cast<uint8_t>(state);
    if (v >= counts.size()) {
      log::Warnln("Unknown Sample status sent to TrackSamplesDigests", static_cast<unsigned>(v));
    } else {
      ++counts[v];
      unsent = true;
    }
    detector.Inc(state == SampleDigestState::kDigestSent ? 1.0 : 0.0, now);
  };
  auto onTick = [&](rt::WallTime tick) {
    unsent = false;
    telemetry::Sample s = NewBatch(settings, tick);
    for (size_t i = 0; i < counts.size(); ++i) {
      s.Put(names[i], static_cast<double>(counts[i]), telemetry::kCumulative);
    }
    s.Put(avgName, detector.ReportedRate(), telemetry::kGauge);
    // A high rate would raise the digest level where the agent has a ladder
    // of levels; this agent has none, so the rate is only reported.
    if (detector.High()) s.Put(highName, 1, telemetry::kGauge);
    return Publish(outMetrics, std::move(s), settings);
  };
  // What was counted after the last tick goes out in a batch of its own, so
  // that the end of a short run loses no count.
  if (Serve(inbound, ticker, onState, onTick) != Ended::kOutput && unsent) onTick(clock.Now());
}

void SampleSnifferEvents(rt::Chan<sniffer::ConnectionState>& snifferEvents, rt::Chan<rt::WallTime>& ticker,
                         rt::Chan<telemetry::Sample>& outMetrics, const SelfTelemetrySettings& settings) {
  const std::string base = "agents." + settings.queryAgentMetricName + ".connections";
  std::array<std::string, kConnectionEventNames.size()> names;
  for (size_t i = 0; i < names.size(); ++i) names[i] = base + kConnectionEventNames[i];
  const std::string trackedName = base + ".tracked.count";

  std::array<uint64_t, kConnectionEventNames.size()> counts{};
  bool unsent = false;  // counts changed since the last batch
  auto onEvent = [&](sniffer::ConnectionState ev) {
    const auto kind = static_cast<uint8_t>(ev);
    if (kind >= 1 && kind <= counts.size()) {
      ++counts[kind - 1];
      unsent = true;
    }
  };
  auto onTick = [&](rt::WallTime tick) {
    unsent = false;
    telemetry::Sample s = NewBatch(settings, tick);
    int64_t tracked = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      s.Put(names[i], static_cast<double>(counts[i]), telemetry::kCumulative);
      tracked += (i < kOpenKinds ? 1 : -1) * static_cast<int64_t>(counts[i]);
    }
    s.Put(trackedName, static_cast<double>(tracked < 0 ? 0 : tracked), telemetry::kGauge);
    return Publish(outMetrics, std::move(s), settings);
  };
  // A capture shorter than a second, and the last second of any, would
  // otherwise report nothing: what was counted after the last tick goes out
  // in a batch of its own.
  if (Serve(snifferEvents, ticker, onEvent, onTick) != Ended::kOutput && unsent) onTick(settings.clock->Now());
}

PacketStatsSource SnifferPacketStats(sniffer::TcpConnectionSnifferPtr packetSniffer) {
  PacketStatsSource src;
  src.packetStats = [sn = std::move(packetSniffer)] { return sn->GetPacketStats(); };
  return src;
}

void SamplePacketStats(const std::string& interfaceName, const PacketStatsSource& source,
                       rt::Chan<rt::WallTime>& ticker, rt::Chan<telemetry::Sample>& outMetrics, bool sendGlobal,
                       const SelfTelemetrySettings& settings) {
  const std::string base = "libpcap." + telemetry::ScrubMetricNameComponent(interfaceName);
  const std::string receivedName = base + ".packets_received.tput";
  const std::string capturedName = base + ".packets_captured.tput";
  const std::string droppedName = base + ".packets_dropped.tput";
  const std::string ifDroppedName = base + ".packets_ifdropped.tput";
  const std::string trackedName = base + ".connections_tracked.count";

  WrapTotal received, captured, dropped, ifDropped;
  // By status name; a status stays once seen.
  std::map<std::string, WrapTotal> decodeErr;

  while (std::optional<rt::WallTime> tick = ticker.recv()) {
    auto [st, err] = source.packetStats();
    if (err) {
      if (err.Is(rt::ErrEOF())) return;  // the sniffer has stopped
      log::Warnf("PacketStats: %s", err.String());
      continue;
    }
    if (!st) continue;

    telemetry::Sample s = NewBatch(settings, *tick);
    s.Put(receivedName, static_cast<double>(received.Add(st->Received)), telemetry::kCumulative);
    s.Put(capturedName, static_cast<double>(captured.Add(st->Captured)), telemetry::kCumulative);
    s.Put(droppedName, static_cast<double>(dropped.Add(st->Dropped)), telemetry::kCumulative);
    s.Put(ifDroppedName, static_cast<double>(ifDropped.Add(st->IfDropped)), telemetry::kCumulative);
    if (settings.losses) settings.losses->DeviceDrops(interfaceName, dropped.Total(), ifDropped.Total());
    // A status missing from a reading has a count of 0 (absent entries are
    // zero), which after a wrap is a reading like any other.
    for (const auto& [name, n] : st->DecodeErr) decodeErr[name];
    for (auto& [name, total] : decodeErr) {
      auto it = st->DecodeErr.find(name);
      total.Add(it == st->DecodeErr.end() ? 0 : it->second);
      s.Put(base + ".packets_decerr_" + name + ".tput", static_cast<double>(total.Total()), telemetry::kCumulative);
    }
    s.Put(trackedName, static_cast<double>(st->ConnTracked), telemetry::kGauge);
    if (sendGlobal) {
      const auto [requestBytes, responseBytes] = source.globalStats();
      const auto factor = static_cast<double>(settings.subsamplingScalingFactor);
      s.Put("host.status.bytes_received", static_cast<double>(requestBytes) * factor, telemetry::kCumulative);
      s.Put("host.status.bytes_sent", static_cast<double>(responseBytes) * factor, telemetry::kCumulative);
      if (settings.losses) PutLosses(s, settings.losses->Read());
    }
    if (!Publish(outMetrics, std::move(s), settings)) return;
  }
}

void SampleLosses(LossLedger& ledger, rt::Chan<rt::WallTime>& ticker, rt::Chan<telemetry::Sample>& outMetrics,
                  bool sendPoints, const SelfTelemetrySettings& settings) {
  std::optional<std::vector<uint64_t>> sent;  // the counts of the last batch
  auto send = [&](rt::WallTime tick, const LossReading& r) {
    if (!sendPoints) return true;
    telemetry::Sample s = NewBatch(settings, tick);
    PutLosses(s, r);
    sent = r.counts;
    return Publish(outMetrics, std::move(s), settings);
  };
  while (std::optional<rt::WallTime> tick = ticker.recv()) {
    const LossReading r = ledger.Read();
    if (!send(*tick, r)) return;
    ledger.Check(*tick, r);
  }
  // What moved after the last tick (the end of a capture closes its
  // connections) goes out in a batch of its own.
  const rt::WallTime now = settings.clock->Now();
  const LossReading r = ledger.Read();
  if (!sent || *sent != r.counts) send(now, r);
  ledger.Check(now, r);
}

void SampleLoginFailureEvents(rt::Chan<LoginEvent>& loginEvents, rt::Chan<rt::WallTime>& ticker,
                              rt::Chan<telemetry::Sample>& outMetrics, const SelfTelemetrySettings& settings,
                              rt::Chan<bool>* done) {
  uint64_t blocked = 0, failure = 0, other = 0;
  auto onEvent = [&](LoginEvent ev) {
    switch (ev) {
      case LoginEvent::kBlocked:
        ++blocked;
        break;
      case LoginEvent::kFailure:
        ++failure;
        break;
      default:
        ++other;
        break;
    }
  };
  auto onTick = [&](rt::WallTime tick) {
    telemetry::Sample s = NewBatch(settings, tick);
    s.Put("host.auth.blocked.tput", static_cast<double>(blocked), telemetry::kGauge);
    s.Put("host.auth.failure.tput", static_cast<double>(failure), telemetry::kGauge);
    s.Put("host.auth.other.tput", static_cast<double>(other), telemetry::kGauge);
    blocked = failure = other = 0;
    return Publish(outMetrics, std::move(s), settings);
  };
  const Ended ended = Serve(loginEvents, ticker, onEvent, onTick);
  // The counts since the last tick go out in a batch of their own.
  if (ended != Ended::kOutput && blocked + failure + other > 0) onTick(settings.clock->Now());
  if (ended != Ended::kInput) {
    // No more batches; the run loop still waits for the end of the queue.
    while (loginEvents.recv()) {
    }
  }
  if (done != nullptr) done->close();
}

}  // namespace qx::queryagent
