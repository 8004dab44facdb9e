#include "agents/proto/tcp/sniffer/held_budget.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "agents/proto/tcp/sniffer/sniffer_counters.h"
#include "log/log.h"

namespace qx::sniffer {

namespace {

// The connections whose stored segments hold memory, oldest holder first,
// and what they hold together.
struct Holders {
  std::mutex mu;
  HeldHolder* oldest = nullptr;  // the list, linked through the holders
  HeldHolder* newest = nullptr;
  // What the tasks have published (kHeldPublishBytes).
  std::atomic<int64_t> total{0};
  std::atomic<int64_t> peak{0};
  // What the holders whose drop was decided and is not done yet held then
  // (changed under the lock).
  std::atomic<int64_t> asked{0};
};
Holders& holders() {
  static auto* h = new Holders();  // never destroyed: tasks may end during the process's exit
  return *h;
}

constexpr int64_t kPublishBytes = static_cast<int64_t>(kHeldPublishBytes);
constexpr int64_t kBudget = static_cast<int64_t>(kHeldBudgetBytes);
constexpr int64_t kSlack = static_cast<int64_t>(kHeldAskedSlackBytes);

// What the calling task's connections hold and it has not published, how
// many of them hold anything, and the task as holders name it (made when it
// first needs a name).
struct TaskHeld {
  int64_t unpublished = 0;
  int64_t holding = 0;
  HeldTask* task = nullptr;
  void publish() {
    if (unpublished == 0) return;
    holders().total.fetch_add(unpublished, std::memory_order_relaxed);
    unpublished = 0;
  }
};
thread_local TaskHeld taskHeld;

// Ends the calling task's HeldTask when the task ends; constructed when it is
// made, so that the figures above stay free to reach.
struct TaskEnd {
  bool armed = false;
  ~TaskEnd();
};
thread_local TaskEnd taskEnd;

// The total as the calling task knows it.
int64_t knownTotal() { return holders().total.load(std::memory_order_relaxed) + taskHeld.unpublished; }

}  // namespace

// A task that stores segments, as its holders name it, with the drops other
// tasks asked of it.
struct HeldTask {
  // Set when drops is not empty; cleared by the task when it takes them.
  std::atomic<bool> asked{false};
  // Under the holders' lock.
  std::vector<std::weak_ptr<HeldHolder>> drops;
  std::function<void()> wake;

  // The calling task's, made on first use; under the holders' lock.
  static HeldTask* own() {
    if (taskHeld.task == nullptr) {
      taskHeld.task = new HeldTask();
      taskEnd.armed = true;
    }
    return taskHeld.task;
  }

  // The task of holders whose task has ended: nobody can drop what they
  // hold any more (they leave the list when they go).
  static HeldTask* ended() {
    static auto* t = new HeldTask();
    return t;
  }

  // The task ends: the connections it still holds for belong to no task,
  // and their drops are off.
  ~HeldTask() {
    for (HeldHolder* c = holders().oldest; c != nullptr; c = c->newerHolder_) {
      if (c->holderTask_ != this) continue;
      c->holderTask_ = ended();
      c->clearAsked();
    }
  }
};

namespace {

TaskEnd::~TaskEnd() {
  TaskHeld& t = taskHeld;
  if (!armed || t.task == nullptr) return;
  t.publish();  // what its connections still hold stays counted until they go
  std::lock_guard<std::mutex> lk(holders().mu);
  delete t.task;
  t.task = nullptr;
}

}  // namespace

size_t HeldBytes() { return static_cast<size_t>(std::max<int64_t>(knownTotal(), 0)); }
size_t HeldBytesPeak() { return static_cast<size_t>(holders().peak.load(std::memory_order_relaxed)); }
void ResetHeldBytesPeak() { holders().peak.store(static_cast<int64_t>(HeldBytes()), std::memory_order_relaxed); }

bool DropsAsked() {
  const HeldTask* t = taskHeld.task;
  return t != nullptr && t->asked.load(std::memory_order_relaxed);
}

std::vector<std::shared_ptr<HeldHolder>> TakeDropsAsked() {
  std::vector<std::shared_ptr<HeldHolder>> out;
  if (!DropsAsked()) return out;
  std::vector<std::weak_ptr<HeldHolder>> asked;
  {
    std::lock_guard<std::mutex> lk(holders().mu);
    taskHeld.task->asked.store(false, std::memory_order_relaxed);
    asked.swap(taskHeld.task->drops);
  }
  // Outside the lock: a connection whose last reference goes takes it.
  out.reserve(asked.size());
  for (auto& w : asked) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

void DropAskedHolders() {
  for (auto& c : TakeDropsAsked()) c->dropAsked();
}

void SetDropAskedWake(std::function<void()> wake) {
  std::function<void()> old;
  std::lock_guard<std::mutex> lk(holders().mu);
  old.swap(HeldTask::own()->wake);
  HeldTask::own()->wake = std::move(wake);
}

HeldHolder::~HeldHolder() {
  if (!holding_) return;
  Holders& h = holders();
  {
    std::lock_guard<std::mutex> lk(h.mu);
    if (holderTask_ != taskHeld.task || holderTask_ == nullptr) {
      // Not released by its task (which only happens when that task is gone):
      // it leaves the list, and what it held the published total.
      unlinkHolder();
      h.total.fetch_sub(static_cast<int64_t>(held_.load(std::memory_order_relaxed)), std::memory_order_relaxed);
      return;
    }
  }
  holdNow(0);
}

void HeldHolder::linkHolder() {
  Holders& h = holders();
  if (self_.expired()) self_ = holderRef();
  holding_ = true;
  olderHolder_ = h.newest;
  newerHolder_ = nullptr;
  (h.newest != nullptr ? h.newest->newerHolder_ : h.oldest) = this;
  h.newest = this;
}

void HeldHolder::unlinkHolder() {
  Holders& h = holders();
  (olderHolder_ != nullptr ? olderHolder_->newerHolder_ : h.oldest) = newerHolder_;
  (newerHolder_ != nullptr ? newerHolder_->olderHolder_ : h.newest) = olderHolder_;
  holding_ = false;
  olderHolder_ = newerHolder_ = nullptr;
  clearAsked();
}

void HeldHolder::clearAsked() {
  if (askedBytes_ == 0) return;
  holders().asked.fetch_sub(static_cast<int64_t>(askedBytes_), std::memory_order_relaxed);
  askedBytes_ = 0;
}

void HeldHolder::changeHeld(size_t now) {
  const size_t was = held_.load(std::memory_order_relaxed);
  if (now == was) return;
  Holders& h = holders();
  TaskHeld& t = taskHeld;
  const bool grew = now > was;
  t.unpublished += static_cast<int64_t>(now) - static_cast<int64_t>(was);
  held_.store(now, std::memory_order_relaxed);
  if ((was == 0) != (now == 0)) {
    std::lock_guard<std::mutex> lk(h.mu);
    if (now > 0) {
      holderTask_ = HeldTask::own();
      linkHolder();
      ++t.holding;
    } else {
      unlinkHolder();
      --t.holding;
    }
  }
  if (t.holding <= 0 || t.unpublished >= kPublishBytes || t.unpublished <= -kPublishBytes) t.publish();
  if (!grew) return;
  const int64_t total = knownTotal();
  for (int64_t peak = h.peak.load(std::memory_order_relaxed);
       total > peak && !h.peak.compare_exchange_weak(peak, total, std::memory_order_relaxed);) {
  }
  if (total > kBudget) makeRoom();
}

// Over the budget. Oldest first, the holders whose drop is not pending yet
// are taken until what they hold covers the excess: this task's are dropped
// here, other tasks' are asked of their task. Beyond the slack this task
// also drops its own holders, oldest first, whatever is pending elsewhere.
void HeldHolder::makeRoom() {
  Holders& h = holders();
  TaskHeld& t = taskHeld;
  t.publish();
  if (h.total.load(std::memory_order_relaxed) - h.asked.load(std::memory_order_relaxed) <= kBudget &&
      h.total.load(std::memory_order_relaxed) <= kBudget + kSlack) {
    return;  // the drops pending cover it
  }
  std::vector<std::shared_ptr<HeldHolder>> victims, others;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard<std::mutex> lk(h.mu);
    const int64_t total = h.total.load(std::memory_order_relaxed);
    int64_t uncovered = total - kBudget - h.asked.load(std::memory_order_relaxed);
    int64_t beyond = total - kBudget - kSlack;
    HeldTask* const me = HeldTask::own();
    for (HeldHolder* c = h.oldest; c != nullptr && (uncovered > 0 || beyond > 0); c = c->newerHolder_) {
      HeldTask* const owner = c->holderTask_;
      if (owner == HeldTask::ended()) continue;
      const bool mine = owner == me;
      const bool uncover = c->askedBytes_ == 0 && uncovered > 0;
      if (!uncover && !(mine && beyond > 0)) continue;
      std::shared_ptr<HeldHolder> v = c->self_.lock();
      if (v == nullptr) continue;  // going away
      const int64_t held = static_cast<int64_t>(std::max<size_t>(c->held_.load(std::memory_order_relaxed), 1));
      if (uncover) uncovered -= held;
      if (mine) beyond -= held;
      if (c->askedBytes_ == 0) {
        c->askedBytes_ = static_cast<size_t>(held);
        h.asked.fetch_add(held, std::memory_order_relaxed);
      }
      if (mine) {
        victims.push_back(std::move(v));
        continue;
      }
      // On its way to another task, it is dropped there when it arrives.
      if (owner != nullptr) {
        owner->drops.push_back(v);
        if (!owner->asked.exchange(true, std::memory_order_relaxed) && owner->wake) wakes.push_back(owner->wake);
      }
      // The reference goes after the lock: the connection may go with it.
      others.push_back(std::move(v));
    }
  }
  if (!others.empty()) Counters().held_budget_asks.Add(others.size());
  for (auto& wake : wakes) wake();
  for (auto& v : victims) v->dropHeld();
}

void HeldHolder::publishHeld() { taskHeld.publish(); }

bool HeldHolder::dropAsked() {
  {
    std::lock_guard<std::mutex> lk(holders().mu);
    if (askedBytes_ == 0 || holderTask_ == nullptr || holderTask_ != taskHeld.task) return false;
  }
  dropHeld();
  return true;
}

// What the connection holds passes from this task's figures to the published
// total until its new task takes it over.
void HeldHolder::disown() {
  if (!holding_) return;
  TaskHeld& t = taskHeld;
  const int64_t held = static_cast<int64_t>(held_.load(std::memory_order_relaxed));
  t.unpublished -= held;
  --t.holding;
  holders().total.fetch_add(held, std::memory_order_relaxed);
  if (t.holding <= 0) t.publish();
  std::lock_guard<std::mutex> lk(holders().mu);
  holderTask_ = nullptr;
}

// A drop asked while the connection was on its way is done by its new task
// (the caller, told so).
bool HeldHolder::adoptHeld() {
  if (!holding_) return false;
  TaskHeld& t = taskHeld;
  const int64_t held = static_cast<int64_t>(held_.load(std::memory_order_relaxed));
  t.unpublished += held;
  ++t.holding;
  holders().total.fetch_sub(held, std::memory_order_relaxed);
  bool asked = false;
  {
    std::lock_guard<std::mutex> lk(holders().mu);
    holderTask_ = HeldTask::own();
    asked = askedBytes_ != 0;
  }
  return asked;
}

}  // namespace qx::sniffer
