/*
 * Implements the real clock and the manual test clock. Real timers go into a priority queue,
 * ordered by due time and then insertion order, that one detached service thread watches. A
 * timer's Stop and its firing race on an atomic flag, so only one of them takes effect. The manual
 * clock keeps its time, a multiset of sleeper deadlines and a multimap of timer entries under one
 * mutex. Advance and Set step time through each due deadline and run callbacks on the caller's
 * thread with the lock released. One condition variable wakes sleepers and AwaitSleepers.
 */
#include "core/runtime/clock.h"

#include <atomic>
#include <queue>
#include <thread>
#include <vector>

#include "core/runtime/task.h"

namespace qx::rt {

namespace {

class RealTimer : public Timer {
 public:
  // The service thread exchanges the same flag before firing, so Stop returns true only when the
  // callback has not started and never will.
  bool Stop() override { return !fired_.exchange(true); }
  std::atomic<bool> fired_{false};
};

// One service thread keeps the pending real timers; a due timer's callback
// runs on a task of its own so that a slow callback delays no other timer.
class TimerService {
 public:
  TimerService() {
    // The service is a never-deleted singleton (see Service), so the detached thread's `this`
    // stays valid for the whole process.
    std::thread([this] { Run(); }).detach();
  }
  void Add(std::chrono::steady_clock::time_point due, std::shared_ptr<RealTimer> t, std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // seq_ breaks ties, so timers due at the same instant fire in the order they were added.
      q_.push(Item{due, seq_++, std::move(t), std::move(fn)});
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    std::shared_ptr<RealTimer> timer;
    std::function<void()> fn;
    // With std::greater the top of the queue is the smallest item: earliest due, then lowest seq.
    bool operator>(const Item& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };
  void Run() {
    SetThreadName("timers");
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto due = q_.top().due;
      if (std::chrono::steady_clock::now() < due) {
        // Returns early when Add queues an earlier timer, or spuriously; the loop then looks at
        // the top again.
        cv_.wait_until(lk, due);
        continue;
      }
      Item it = q_.top();
      q_.pop();
      if (it.timer->fired_.exchange(true)) continue;  // stopped
      // Unlocked while the callback task starts, so Add from that callback or from other threads
      // does not block on the service.
      lk.unlock();
      Go("timer", std::move(it.fn));
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q_;
  uint64_t seq_ = 0;
};

TimerService& Service() {
  static auto* s = new TimerService();
  return *s;
}

class RealClockImpl : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  void SleepFor(Duration d) override {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override {
    auto t = std::make_shared<RealTimer>();
    // Due times use steady_clock, so changes to the wall clock do not move real deadlines.
    Service().Add(std::chrono::steady_clock::now() + d, t, std::move(fn));
    return t;
  }
};

}  // namespace

Clock& RealClock() {
  static auto* c = new RealClockImpl();
  return *c;
}

struct ManualClock::Entry {
  std::function<void()> fn;
  bool done = false;
};

class ManualTimer : public Timer {
 public:
  ManualTimer(ManualClock* c, std::shared_ptr<ManualClock::Entry> e) : c_(c), e_(std::move(e)) {}
  // Takes the clock's mutex through c_, so it may only be called while the ManualClock lives.
  // FireDue sets done under the same mutex, so only one of the two wins.
  bool Stop() override {
    std::lock_guard<std::mutex> lk(c_->mu_);
    if (e_->done) return false;
    e_->done = true;
    return true;
  }

 private:
  ManualClock* c_;
  std::shared_ptr<ManualClock::Entry> e_;
};

ManualClock::ManualClock(WallTime start) : now_(start) {}

WallTime ManualClock::Now() {
  std::lock_guard<std::mutex> lk(mu_);
  return now_;
}

void ManualClock::SleepFor(Duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  WallTime until = now_ + d;
  // A zero or negative wait returns at once and is never counted as a sleeper.
  if (until <= now_) return;
  // Counted by deadline, so a sleeper whose time has come stops counting at
  // once, before its thread gets to run again.
  auto it = sleeping_until_.insert(until);
  cv_.notify_all();
  cv_.wait(lk, [&] { return now_ >= until; });
  // Erasing by iterator removes only this sleeper's entry when others share the same deadline.
  sleeping_until_.erase(it);
}

TimerPtr ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::unique_lock<std::mutex> lk(mu_);
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  // The multimap keeps equal deadlines in insertion order, so such timers fire in the order they
  // were set.
  timers_.emplace(now_ + d, e);
  ++seq_;
  cv_.notify_all();
  auto t = std::make_shared<ManualTimer>(this, e);
  // With d ≤ 0 the entry is already due, so it fires on the caller's thread before AfterFunc
  // returns, along with any other due timer.
  if (d <= Duration::zero()) FireDue(lk);
  return t;
}

void ManualClock::FireDue(std::unique_lock<std::mutex>& lk) {
  while (!timers_.empty() && timers_.begin()->first <= now_) {
    auto e = timers_.begin()->second;
    // The entry is removed before its callback runs, with the lock released, so the callback may
    // call Now, AfterFunc or Stop without deadlock.
    timers_.erase(timers_.begin());
    if (e->done) continue;
    e->done = true;
    lk.unlock();
    e->fn();
    lk.lock();
  }
}

void ManualClock::MoveTo(std::unique_lock<std::mutex>& lk, WallTime target) {
  // Step through timer deadlines so callbacks observe their own due time,
  // including timers that callbacks set within the step.
  while (!timers_.empty() && timers_.begin()->first <= target) {
    // Example: at 10 with timers at 12 and 15, Advance(10) sets 12 and fires, sets 15 and fires,
    // then sets 20.
    if (timers_.begin()->first > now_) now_ = timers_.begin()->first;
    FireDue(lk);
    cv_.notify_all();
  }
  now_ = target;
  cv_.notify_all();
}

void ManualClock::Advance(Duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  MoveTo(lk, now_ + d);
}

void ManualClock::Set(WallTime t) {
  std::unique_lock<std::mutex> lk(mu_);
  MoveTo(lk, t);
}

int ManualClock::SleepersLocked() const {
  int pending = 0;
  for (auto& [t, e] : timers_) pending += e->done ? 0 : 1;
  int sleepers = 0;
  // Only deadlines still ahead count, so a sleeper stops counting as soon as time passes it.
  for (auto t : sleeping_until_) sleepers += t > now_ ? 1 : 0;
  return sleepers + pending;
}

int ManualClock::Sleepers() {
  std::lock_guard<std::mutex> lk(mu_);
  return SleepersLocked();
}

void ManualClock::AwaitSleepers(int n) {
  // SleepFor and AfterFunc notify cv_ whenever the count grows.
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return SleepersLocked() >= n; });
}

}  // namespace qx::rt
