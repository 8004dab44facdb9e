// The senders that take metric Samples off their queue and write them to
// the aggregator: binary packets on a unix stream (written at once) or in
// datagrams (paced over the first 725 ms of each second), or text lines in
// datagrams.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "agents/common/aggregator/wire/aggregator_client.h"
#include "agents/common/aggregator/wire/logger.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"

namespace qx::aggregator_wire {

// At most one line per interval: the first is always written.
class logLimiter {
 public:
  explicit logLimiter(rt::Clock& clock, rt::Duration interval = std::chrono::seconds(60))
      : clock_(clock), interval_(interval) {}
  bool Allow();

 private:
  rt::Clock& clock_;
  rt::Duration interval_;
  std::optional<rt::WallTime> last_;
};

// Cuts each Sample into binary packets of at most `limit` bytes and writes
// each with one Write. A failed or short Write is logged (at most once a
// minute together with a point that fits no packet), resets the client and
// costs only that packet. A point whose name the format cannot carry (256
// bytes or more) is left out with a line of its own, at most once a minute.
class PacketWriter {
 public:
  PacketWriter(Client& c, size_t limit, Logger& l, rt::Clock& clock);
  void Send(const telemetry::Sample& s);

 private:
  Client& c_;
  size_t limit_;
  Logger& l_;
  logLimiter errLimit_;
  logLimiter nameLimit_;
  std::vector<uint8_t> buf_;
};

// Writes each Sample as text lines in datagrams: a datagram is sent as soon
// as it holds 508 bytes or more (without a line break after its last line),
// the rest after the Sample's last point. Only the failure of that last
// datagram is logged, at most once a minute.
class TextWriter {
 public:
  TextWriter(Client& c, Logger& l, rt::Clock& clock);
  void Send(const telemetry::Sample& s);

 private:
  Client& c_;
  Logger& l_;
  logLimiter errLimit_;
  logLimiter typeLimit_;
  std::string buf_;
};

inline constexpr size_t kTextDatagramTarget = 508;
inline constexpr size_t kTextBufferSize = 1016;

// Pacing of datagrams: Samples of the current second are held and let out
// in 29 ms steps over its first 725 ms, at a rate learnt from earlier
// seconds; late Samples and those of earlier seconds go out at once. Each
// call appends what is to be sent now, in order, to `out`.
inline constexpr rt::Duration kPaceTick = std::chrono::milliseconds(29);
inline constexpr rt::Duration kPaceWindow = std::chrono::milliseconds(725);

class Pacer {
 public:
  void OnSample(telemetry::Sample s, rt::WallTime now, std::vector<telemetry::Sample>& out);
  void OnTick(rt::WallTime now, std::vector<telemetry::Sample>& out);
  // Everything pending, in order.
  void Flush(std::vector<telemetry::Sample>& out);

  size_t Pending() const { return pending_.size(); }
  int64_t ObsSent() const { return obsSent_; }
  int64_t ObsLastCycle() const { return obsLastCycle_; }
  double ObsPerCycle() const { return obsPerCycle_; }

 private:
  void drain(bool flush, rt::Duration elapsed, std::vector<telemetry::Sample>& out);

  std::deque<telemetry::Sample> pending_;
  int64_t obsSent_ = 0;
  int64_t obsLastCycle_ = 0;
  double obsPerCycle_ = 100.0;
};

// The text sender and the binary sender. Each creates its client for uri
// (network "auto"; a failure is fatal through l), sends every Sample of
// outbound until it is closed, closes the client and then sends 1 on quit
// when quit is given.
void SendTextToAggregator(rt::ChanPtr<telemetry::Sample> outbound, rt::ChanPtr<int> quit, const std::string& uri,
                      Logger& l, rt::Clock& clock = rt::RealClock());
void SendGobsToAggregator(rt::ChanPtr<telemetry::Sample> outbound, rt::ChanPtr<int> quit, const std::string& uri,
                          Logger& l, rt::Clock& clock = rt::RealClock());

}  // namespace qx::aggregator_wire
