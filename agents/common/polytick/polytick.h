// The one-second tick hub: one shared clock for all periodic worker tasks.
// Each task subscribes under its own name and reads ticks from a one-slot
// queue; a late reader never blocks the hub, its unread tick is replaced and
// counted as dropped.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/runtime/chan.h"
#include "core/runtime/clock.h"

namespace qx::polytick {

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // The tick queue; marks the subscriber started (ticks are delivered only after the first call).
  virtual rt::Chan<rt::WallTime>& C() = 0;
  // Closes the queue if still open; the subscriber stays registered.
  virtual void Nuke() = 0;
  // Leaves the registry (once) and closes the queue.
  virtual void Unsubscribe() = 0;
};
using SubscriberPtr = std::shared_ptr<Subscriber>;

class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual int64_t Dropped() = 0;
  // Dropped ticks per registered subscriber, plus "ticker" with the hub's total.
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
  // Registers the name but never delivers: the queue is closed at once.
  virtual SubscriberPtr DrySubscribe(const std::string& name) = 0;
  // Closed once the hub is stopped and every subscriber has left.
  virtual rt::ChanPtr<rt::Unit> FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  virtual void Stop() = 0;
  virtual rt::ChanPtr<rt::Unit> StopCh() = 0;
  virtual bool Stopped() = 0;
  virtual SubscriberPtr Subscribe(const std::string& name) = 0;
};
using TickerPtr = std::shared_ptr<Ticker>;

// Starts a hub whose ticks come every `interval`, aligned so that they fall
// `offset` past a multiple of the interval on the wall clock (a negative
// offset: no alignment).
TickerPtr New(rt::Duration interval, rt::Duration offset, rt::Clock& clock = rt::RealClock());

}  // namespace qx::polytick
