#include "agents/common/polytick/polytick.h"

#include <mutex>
#include <optional>

#include "core/runtime/select.h"
#include "core/runtime/task.h"

namespace qx::polytick {

namespace {

class ticker;

class subscriber : public Subscriber, public std::enable_shared_from_this<subscriber> {
 public:
  subscriber(std::weak_ptr<ticker> owner, std::string name) : owner_(std::move(owner)), name_(std::move(name)) {}
  rt::Chan<rt::WallTime>& C() override;
  void Nuke() override;
  void Unsubscribe() override;

  // Guarded by the owner's mutex.
  rt::Chan<rt::WallTime> ch{1};
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  int64_t dropped = 0;

  void closeChLocked() {
    if (!chClosed) {
      chClosed = true;
      ch.close();
    }
  }

 private:
  // Weak: the hub's registry holds its subscribers, so a strong link back
  // would keep both alive for ever. A subscriber that outlives its hub
  // only has its queue left to close.
  std::weak_ptr<ticker> owner_;
  std::string name_;
  std::mutex orphan_mu_;
};

class ticker : public Ticker, public std::enable_shared_from_this<ticker> {
 public:
  explicit ticker(rt::Clock& clock) : clock_(clock) {}

  int64_t Dropped() override {
    std::lock_guard<std::mutex> lk(mux);
    return dropped_;
  }
  std::map<std::string, int64_t> DroppedDetails() override {
    std::lock_guard<std::mutex> lk(mux);
    std::map<std::string, int64_t> out;
    for (auto& [name, s] : subscribers_) out[name] = s->dropped;
    out["ticker"] = dropped_;
    return out;
  }
  SubscriberPtr DrySubscribe(const std::string& name) override { return subscribe(name, true); }
  SubscriberPtr Subscribe(const std::string& name) override { return subscribe(name, false); }
  rt::ChanPtr<rt::Unit> FinishCh() override { return finishCh_; }
  rt::ChanPtr<rt::Unit> StopCh() override { return stopCh_; }
  bool IsSubscribed(const std::string& name) override {
    std::lock_guard<std::mutex> lk(mux);
    return subscribers_.count(name) > 0;
  }
  bool Stopped() override {
    std::lock_guard<std::mutex> lk(mux);
    return stopChClosed_;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lk(mux);
    if (stopChClosed_) return;
    stopChClosed_ = true;
    stopCh_->close();
    maybeFinishLocked();
  }

  void unsubscribe(subscriber* s, const std::string& name) {
    std::lock_guard<std::mutex> lk(mux);
    if (!s->unsubscribed) {
      s->unsubscribed = true;
      auto it = subscribers_.find(name);
      if (it != subscribers_.end() && it->second.get() == s) subscribers_.erase(it);
    }
    s->closeChLocked();
    if (stopChClosed_) maybeFinishLocked();
  }

  void run(rt::Duration interval, rt::Duration offset) {
    // Align the first tick to the wall clock.
    if (offset >= rt::Duration::zero()) {
      auto ns = std::chrono::duration_cast<rt::Duration>(clock_.Now().time_since_epoch());
      rt::Duration r = ns % interval;
      if (r < offset) {
        sleepOrStop(offset - r);
      } else if (r > offset) {
        sleepOrStop(offset + interval - r);
      }
    }
    {
      std::lock_guard<std::mutex> lk(mux);
      if (stopChClosed_) {
        closeAllLocked();
        return;
      }
    }
    rt::WallTime next = clock_.Now() + interval;
    for (;;) {
      auto due = clock_.After(next - clock_.Now());
      bool stop = false;
      rt::Select()
          .recv<rt::Unit>(*stopCh_, [&](std::optional<rt::Unit>) { stop = true; })
          .recv<rt::Unit>(*due, [&](std::optional<rt::Unit>) {})
          .wait();
      if (stop) break;
      rt::WallTime now = clock_.Now();
      deliver(now);
      // Like a platform ticker, skip ticks the hub fell behind on (not counted).
      next += interval;
      while (next <= now) next += interval;
    }
    std::lock_guard<std::mutex> lk(mux);
    closeAllLocked();
  }

  std::mutex mux;

 private:
  SubscriberPtr subscribe(const std::string& name, bool dry) {
    std::lock_guard<std::mutex> lk(mux);
    int64_t inherited = 0;
    auto it = subscribers_.find(name);
    if (it != subscribers_.end()) {
      inherited = it->second->dropped;
      if (!it->second->chClosed) {
        it->second->closeChLocked();
        it->second->unsubscribed = true;
      }
    }
    auto s = std::make_shared<subscriber>(weak_from_this(), name);
    s->dropped = inherited;
    if (stopChClosed_ || dry) s->closeChLocked();
    subscribers_[name] = s;
    return s;
  }

  void deliver(rt::WallTime t) {
    std::lock_guard<std::mutex> lk(mux);
    for (auto& [name, s] : subscribers_) {
      if (!s->started || s->chClosed) continue;
      std::optional<rt::WallTime> old;
      if (s->ch.try_recv(old) == rt::RecvStatus::kOk) {
        ++s->dropped;
        ++dropped_;
      }
      s->ch.try_send(t);
    }
  }

  void sleepOrStop(rt::Duration d) {
    auto due = clock_.After(d);
    rt::Select()
        .recv<rt::Unit>(*stopCh_, [](std::optional<rt::Unit>) {})
        .recv<rt::Unit>(*due, [](std::optional<rt::Unit>) {})
        .wait();
  }

  void closeAllLocked() {
    for (auto& [name, s] : subscribers_) s->closeChLocked();
  }
  void maybeFinishLocked() {
    if (!finishChClosed_ && subscribers_.empty()) {
      finishChClosed_ = true;
      finishCh_->close();
    }
  }

  rt::Clock& clock_;
  std::map<std::string, std::shared_ptr<subscriber>> subscribers_;
  rt::ChanPtr<rt::Unit> stopCh_ = rt::MakeChan<rt::Unit>(0);
  rt::ChanPtr<rt::Unit> finishCh_ = rt::MakeChan<rt::Unit>(0);
  bool stopChClosed_ = false;
  bool finishChClosed_ = false;
  int64_t dropped_ = 0;
};

rt::Chan<rt::WallTime>& subscriber::C() {
  auto owner = owner_.lock();
  std::lock_guard<std::mutex> lk(owner ? owner->mux : orphan_mu_);
  started = true;
  return ch;
}

void subscriber::Nuke() {
  auto owner = owner_.lock();
  std::lock_guard<std::mutex> lk(owner ? owner->mux : orphan_mu_);
  closeChLocked();
}

void subscriber::Unsubscribe() {
  if (auto owner = owner_.lock()) {
    owner->unsubscribe(this, name_);
    return;
  }
  std::lock_guard<std::mutex> lk(orphan_mu_);
  unsubscribed = true;
  closeChLocked();
}

}  // namespace

TickerPtr New(rt::Duration interval, rt::Duration offset, rt::Clock& clock) {
  auto t = std::make_shared<ticker>(clock);
  // The hub task keeps the hub alive until it ends (after Stop).
  rt::Go("polytick", [t, interval, offset] { t->run(interval, offset); });
  return t;
}

}  // namespace qx::polytick
