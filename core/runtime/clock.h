// Time source for every wait and timer of the agent. Production code uses
// RealClock(); tests use ManualClock and move time forward themselves, so no
// test sleeps for real.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>

#include "core/runtime/chan.h"

namespace qx::rt {

using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the timer from firing; false when it already fired or was stopped.
  virtual bool Stop() = 0;
};
using TimerPtr = std::shared_ptr<Timer>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual void SleepFor(Duration d) = 0;
  void SleepUntil(WallTime t) { SleepFor(t - Now()); }
  // Runs fn once after d on a task of its own (Go's time.AfterFunc).
  virtual TimerPtr AfterFunc(Duration d, std::function<void()> fn) = 0;
  // A queue that is closed once d has passed (Go's time.After, as a broadcast).
  ChanPtr<Unit> After(Duration d) {
    auto ch = MakeChan<Unit>(1);
    AfterFunc(d, [ch] { ch->close(); });
    return ch;
  }
};

Clock& RealClock();

// Time stands still until Advance moves it. Sleepers wake and timers fire
// as time passes them; timer callbacks run on the thread that calls Advance,
// in deadline order, so tests are deterministic.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1700000000)));
  WallTime Now() override;
  void SleepFor(Duration d) override;
  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override;

  void Advance(Duration d);
  // Moves time to t; moving forward fires the timers passed, as Advance does.
  void Set(WallTime t);
  // Blocks (for real) until at least n tasks sleep on this clock or wait on
  // one of its timers; lets a test know a task reached its wait.
  void AwaitSleepers(int n);
  int Sleepers();

 private:
  struct Entry;
  void FireDue(std::unique_lock<std::mutex>& lk);
  void MoveTo(std::unique_lock<std::mutex>& lk, WallTime target);
  int SleepersLocked() const;

  std::mutex mu_;
  std::condition_variable cv_;
  WallTime now_;
  std::multiset<WallTime> sleeping_until_;
  uint64_t seq_ = 0;
  std::multimap<WallTime, std::shared_ptr<Entry>> timers_;
  friend class ManualTimer;
};

}  // namespace qx::rt
