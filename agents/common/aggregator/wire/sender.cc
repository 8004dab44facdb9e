/*
 * Moves telemetry samples from a queue to the aggregator over one client, as binary packets or as
 * text lines. The two entry points open the client, choose a loop by whether it is packet
 * oriented, and call finish when the queue closes. For packet clients, a Pacer holds samples that
 * arrive early in their second and releases them in shares on ticks from periodicTick. Each kind
 * of failure is logged through its own logLimiter.
 */
#include "agents/common/aggregator/wire/sender.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <random>

#include "agents/common/aggregator/wire/encode.h"
#include "core/runtime/select.h"

namespace qx::aggregator_wire {

// The first call is always allowed. After that, a call is refused while at most interval_ has
// passed since the last allowed one, exactly interval_ included. Refused calls do not move the
// window.
bool logLimiter::Allow() {
  const rt::WallTime now = clock_.Now();
  if (last_ && now - *last_ <= interval_) return false;
  last_ = now;
  return true;
}

namespace {

std::string errText(const rt::Error& err) { return err ? err.String() : "<nil>"; }

// How much of a long name a log line shows.
constexpr size_t kNameShown = 64;

}  // namespace

// ---- binary packets -------------------------------------------------------------

PacketWriter::PacketWriter(Client& c, size_t limit, Logger& l, rt::Clock& clock)
    : c_(c), limit_(limit), l_(l), errLimit_(clock), nameLimit_(clock) {
  buf_.reserve(limit);
}

// Drops points with over-long names first. Each pass then encodes the longest prefix that fits
// limit_ and writes it. Points of a failed or short write are not sent again: the client is reset
// and the next packet follows.
void PacketWriter::Send(const telemetry::Sample& s) {
  std::vector<telemetry::Observation> obs = s.GetObservations();
  // A name the one-byte length field cannot describe would make the
  // aggregator misread the rest of the packet: leave that point out.
  size_t kept = 0;
  for (auto& o : obs) {
    if (o.Name.size() > kMaxNameLength) {
      if (nameLimit_.Allow()) {
        l_.Printf("skipping metric point whose name of %d bytes is longer than the aggregator takes (%d): %q...",
                  o.Name.size(), kMaxNameLength, o.Name.substr(0, kNameShown));
      }
      continue;
    }
    if (&obs[kept] != &o) obs[kept] = std::move(o);
    ++kept;
  }
  obs.resize(kept);

  std::span<const telemetry::Observation> rest(obs);
  while (!rest.empty()) {
    const size_t n = encodeObservationsBinbuf(rest, buf_, limit_);
    // Skipping the point keeps the loop moving; otherwise a point too big for limit_ would be
    // retried without end.
    if (n == 0) {
      // This point fits no packet: it alone is lost.
      if (errLimit_.Allow()) l_.Printf("encodeObservationsBinbuf returned 0");
      rest = rest.subspan(1);
      continue;
    }
    auto [nw, err] = c_.Write(buf_);
    if (err || static_cast<size_t>(nw) < buf_.size()) {
      if (errLimit_.Allow()) {
        l_.Printf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes- %v", n, buf_.size(), nw, errText(err));
      }
      c_.Reset();
    }
    rest = rest.subspan(n);
  }
}

// ---- text lines -----------------------------------------------------------------

TextWriter::TextWriter(Client& c, Logger& l, rt::Clock& clock) : c_(c), l_(l), errLimit_(clock), typeLimit_(clock) {
  buf_.reserve(kTextBufferSize);
}

// Packs the sample's lines into datagrams of about kTextDatagramTarget bytes. Once the buffer
// reaches the target it is written as it stands, so its last line has no line end and a datagram
// can pass the target by one line.
void TextWriter::Send(const telemetry::Sample& s) {
  if (s.Points.empty()) return;
  buf_.clear();
  auto write = [&] {
    return c_.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()));
  };
  for (const auto& o : s.GetObservations()) {
    if (rt::Error err = encodeObservation(buf_, o)) {
      if (typeLimit_.Allow()) l_.Printf("skipping metric point %s: %v", o.Name, err.String());
      continue;
    }
    if (buf_.size() >= kTextDatagramTarget) {
      (void)write();
      buf_.clear();
    } else {
      buf_.push_back('\n');
    }
  }
  // Nothing left when the last line filled a datagram: no empty datagram.
  if (buf_.empty()) return;
  auto [n, err] = write();
  (void)n;
  if (err && errLimit_.Allow()) l_.Printf("error sending message to aggregator: %s", err.String());
}

// ---- pacing -----------------------------------------------------------------------

namespace {

// Gives the offset of t within its second, in [0, 1 s). chrono's % keeps the sign, so 0.3 s before
// the epoch gives -300 ms, which is shifted here to 700 ms.
rt::Duration intoSecond(rt::WallTime t) {
  const auto ns = std::chrono::duration_cast<rt::Duration>(t.time_since_epoch());
  const auto r = ns % std::chrono::seconds(1);
  return r < rt::Duration::zero() ? r + std::chrono::seconds(1) : r;
}

int64_t unixSecond(rt::WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// A sample stamped before the current second is late and goes out at once. Within the first
// kPaceWindow of a second, a sample is held and counted. Past the window, held samples are flushed
// first, then the sample goes out.
void Pacer::OnSample(telemetry::Sample s, rt::WallTime now, std::vector<telemetry::Sample>& out) {
  if (static_cast<int64_t>(s.Timestamp) < unixSecond(now)) {
    out.push_back(std::move(s));
    return;
  }
  if (intoSecond(now) < kPaceWindow) {
    obsLastCycle_ += static_cast<int64_t>(s.Points.size());
    pending_.push_back(std::move(s));
    return;
  }
  if (!pending_.empty()) drain(true, rt::Duration::zero(), out);
  if (obsLastCycle_ != 0) {
    // Weights the average 14 to 1: an average of 100 and a cycle of 250 give (1400 + 250) / 15 =
    // 110. A cycle with nothing held leaves the average unchanged.
    obsPerCycle_ = (14 * obsPerCycle_ + static_cast<double>(obsLastCycle_)) / 15;
    obsLastCycle_ = 0;
  }
  out.push_back(std::move(s));
}

void Pacer::OnTick(rt::WallTime now, std::vector<telemetry::Sample>& out) {
  const rt::Duration ns = intoSecond(now);
  if (ns > kPaceTick) drain(ns > kPaceWindow, ns - kPaceTick, out);
}

void Pacer::Flush(std::vector<telemetry::Sample>& out) {
  if (!pending_.empty()) drain(true, rt::Duration::zero(), out);
}

void Pacer::drain(bool flush, rt::Duration elapsed, std::vector<telemetry::Sample>& out) {
  if (pending_.empty()) return;
  if (flush) {
    for (auto& s : pending_) out.push_back(std::move(s));
    pending_.clear();
    obsSent_ = 0;
    return;
  }
  // Releases enough samples to bring this cycle's sent points up to elapsed's share of the
  // average, capped near 3/50 of it. Example: average 500, half the window elapsed and 100 sent
  // gives 250 - 100 = 150, capped at (1500 + 25) / 50 = 30, so the target is 130.
  const double fraction = std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(kPaceWindow);
  int64_t quota = static_cast<int64_t>(std::trunc(fraction * obsPerCycle_ - static_cast<double>(obsSent_)));
  const int64_t cap = (static_cast<int64_t>(obsPerCycle_ * 3) + 25) / 50;
  quota = std::min(quota, cap);
  const int64_t target = obsSent_ + quota;
  // At least one sample goes out even when quota is zero or negative. Samples are never split, so
  // the target can be passed.
  while (!pending_.empty()) {
    telemetry::Sample s = std::move(pending_.front());
    pending_.pop_front();
    obsSent_ += static_cast<int64_t>(s.Points.size());
    out.push_back(std::move(s));
    if (obsSent_ >= target) break;
  }
}

// ---- the loops --------------------------------------------------------------------

namespace {

// A periodic tick on the clock; an unread tick is replaced, never queued.
class periodicTick : public std::enable_shared_from_this<periodicTick> {
 public:
  periodicTick(rt::Clock& clock, rt::Duration period) : clock_(clock), period_(period) {}
  void Start() { arm(clock_.Now() + period_); }
  void Stop() {
    rt::TimerPtr t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopped_ = true;
      t = std::move(timer_);
    }
    if (t) t->Stop();
  }
  rt::Chan<rt::WallTime>& C() { return ch_; }

 private:
  void arm(rt::WallTime due) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
    }
    const rt::WallTime now = clock_.Now();
    while (due <= now) due += period_;
    auto self = shared_from_this();
    // The callback holds a shared pointer to the tick, which keeps it alive while a timer is
    // pending. The tick must therefore be owned by a shared_ptr.
    rt::TimerPtr t = clock_.AfterFunc(due - now, [self, due] { self->fire(due); });
    std::lock_guard<std::mutex> lk(mu_);
    // Stop may have run between the first check and here; checking again under the lock stops the
    // new timer instead of keeping it.
    if (stopped_) {
      t->Stop();
      return;
    }
    timer_ = std::move(t);
  }
  void fire(rt::WallTime due) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
    }
    // try_send on the one-slot channel never blocks the timer callback, and at most one tick waits
    // unread.
    ch_.try_send(clock_.Now());
    arm(due + period_);
  }

  rt::Clock& clock_;
  const rt::Duration period_;
  rt::Chan<rt::WallTime> ch_{1};
  std::mutex mu_;
  bool stopped_ = false;
  rt::TimerPtr timer_;
};

ClientPtr mustClient(const std::string& uri, Logger& l) {
  auto [c, err] = NewClient("auto", uri);
  if (err) l.Fatalln("unable to create client for", uri, ":", err.String());
  return std::move(c);
}

// Closes the client before signalling. quit may be null, and then nothing is sent.
void finish(Client& c, const rt::ChanPtr<int>& quit) {
  c.Close();
  if (quit) quit->send(1);
}

void streamLoop(rt::Chan<telemetry::Sample>& outbound, Client& c, Logger& l, rt::Clock& clock) {
  PacketWriter w(c, kStreamPacketLimit, l, clock);
  while (auto s = outbound.recv()) w.Send(*s);
}

void pacedLoop(rt::Chan<telemetry::Sample>& outbound, Client& c, Logger& l, rt::Clock& clock) {
  PacketWriter w(c, kDatagramPacketLimit, l, clock);
  // Spread the senders of several agents over the tick period.
  std::mt19937_64 rnd(static_cast<uint64_t>(clock.Now().time_since_epoch().count()));
  std::uniform_int_distribution<int64_t> jitter(0, kPaceTick.count() - 1);
  clock.SleepFor(rt::Duration(jitter(rnd)));
  auto tick = std::make_shared<periodicTick>(clock, kPaceTick);
  tick->Start();

  Pacer p;
  std::vector<telemetry::Sample> out;
  bool open = true;
  // Each pass waits for a sample or a tick, lets the pacer fill out, then sends out's samples in
  // order. A closed queue flushes what is held and ends the loop after that last send.
  while (open) {
    rt::Select sel;
    sel.recv<telemetry::Sample>(outbound, [&](std::optional<telemetry::Sample> s) {
      if (!s) {
        open = false;
        p.Flush(out);
        return;
      }
      p.OnSample(std::move(*s), clock.Now(), out);
    });
    sel.recv<rt::WallTime>(tick->C(), [&](std::optional<rt::WallTime>) { p.OnTick(clock.Now(), out); });
    sel.wait();
    for (const auto& s : out) w.Send(s);
    out.clear();
  }
  // Stopping ends the timer chain, which otherwise re-arms itself and keeps the tick alive through
  // its own callback.
  tick->Stop();
}

}  // namespace

void SendTextToAggregator(rt::ChanPtr<telemetry::Sample> outbound, rt::ChanPtr<int> quit, const std::string& uri,
                      Logger& l, rt::Clock& clock) {
  ClientPtr c = mustClient(uri, l);
  if (!c->IsPacketOriented()) {
    // The text format has no framing for a byte stream. The queue is still
    // drained, so that its producers never stall on it.
    l.Println("plain over unix socket not yet supported");
    while (outbound->recv()) {
    }
    finish(*c, quit);
    return;
  }
  TextWriter w(*c, l, clock);
  while (auto s = outbound->recv()) w.Send(*s);
  finish(*c, quit);
}

void SendGobsToAggregator(rt::ChanPtr<telemetry::Sample> outbound, rt::ChanPtr<int> quit, const std::string& uri,
                          Logger& l, rt::Clock& clock) {
  ClientPtr c = mustClient(uri, l);
  if (c->IsPacketOriented()) {
    pacedLoop(*outbound, *c, l, clock);
  } else {
    streamLoop(*outbound, *c, l, clock);
  }
  finish(*c, quit);
}

}  // namespace qx::aggregator_wire
