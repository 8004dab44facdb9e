// Bounded queues between tasks, with Go channel semantics: a closed queue
// wakes every waiter, sends after close report failure instead of faulting,
// and receivers drain what was queued before the close.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/runtime/fault.h"

namespace qx::rt {

struct Unit {};

// What a send does when a buffered queue is full: wait for room (Go's
// channel), or make room by dropping the oldest value queued, for a queue
// whose producers must never wait on its consumer.
enum class Overflow { kWait, kDropOldest };

// Wakes a select that waits on several queues at once.
class Waiter {
 public:
  // Notifies while holding the lock: the select that owns this waiter may
  // return and destroy it as soon as it sees the signal.
  void notify() {
    std::lock_guard<std::mutex> lk(mu_);
    signalled_ = true;
    cv_.notify_all();
  }
  // Waits until notified or the deadline passes; returns whether notified.
  template <class Clock, class Dur>
  bool wait_until(const std::chrono::time_point<Clock, Dur>* deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    if (deadline == nullptr) {
      cv_.wait(lk, [&] { return signalled_; });
    } else {
      cv_.wait_until(lk, *deadline, [&] { return signalled_; });
    }
    bool s = signalled_;
    signalled_ = false;
    return s;
  }
  void reset() {
    std::lock_guard<std::mutex> lk(mu_);
    signalled_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

// Something a select can wait on.
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual void add_waiter(Waiter* w) = 0;
  virtual void remove_waiter(Waiter* w) = 0;
};

enum class RecvStatus { kOk, kEmpty, kClosed };

// The queue behind a Chan: a ring that grows by doubling as far as it has to
// and is then reused, so that a busy queue allocates nothing per value.
template <class T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
    clear();
    if (buf_ != nullptr) std::allocator<T>().deallocate(buf_, cap_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& front() { return buf_[head_]; }
  void push_back(T&& v) {
    if (size_ == cap_) grow();
    ::new (static_cast<void*>(buf_ + ((head_ + size_) & (cap_ - 1)))) T(std::move(v));
    ++size_;
  }
  void pop_front() {
    buf_[head_].~T();
    head_ = (head_ + 1) & (cap_ - 1);
    --size_;
  }
  void clear() {
    while (size_ > 0) pop_front();
    head_ = 0;
  }

 private:
  void grow() {
    const size_t ncap = cap_ == 0 ? 16 : cap_ * 2;
    T* nbuf = std::allocator<T>().allocate(ncap);
    for (size_t i = 0; i < size_; ++i) {
      T& from = buf_[(head_ + i) & (cap_ - 1)];
      ::new (static_cast<void*>(nbuf + i)) T(std::move(from));
      from.~T();
    }
    if (buf_ != nullptr) std::allocator<T>().deallocate(buf_, cap_);
    buf_ = nbuf;
    cap_ = ncap;
    head_ = 0;
  }

  T* buf_ = nullptr;
  size_t cap_ = 0;  // a power of two, or 0
  size_t head_ = 0;
  size_t size_ = 0;
};

template <class T>
class Chan : public Selectable {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  // With Overflow::kDropOldest (buffered queues only) no send ever waits: a
  // value sent to a full queue takes the place of the oldest one queued.
  Chan(size_t capacity, Overflow overflow) : cap_(capacity), overflow_(overflow) {
    Check(overflow == Overflow::kWait || capacity > 0, "a queue that drops its oldest value needs a capacity");
  }
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Called, on the sending task and outside the queue's lock, after a send
  // dropped the oldest value, with the number dropped so far. Set it before
  // the queue is shared.
  void on_drop(std::function<void(uint64_t dropped)> f) { on_drop_ = std::move(f); }
  // Values dropped to make room (Overflow::kDropOldest).
  uint64_t dropped() const {
    std::lock_guard<std::mutex> lk(mu_);
    return dropped_;
  }

  // Blocks until the value is queued (or, for a rendezvous queue, taken by a
  // receiver). Returns false, dropping the value, once the queue is closed.
  bool send(T v) {
    std::unique_lock<std::mutex> lk(mu_);
    if (overflow_ == Overflow::kDropOldest) return push_dropping_oldest(std::move(v), lk);
    if (cap_ > 0) {
      wait_locked(not_full_, lk, blocked_senders_, [&] { return closed_ || q_.size() < cap_; });
      if (closed_) return false;
      q_.push_back(std::move(v));
      notify_waiters_locked();
      // Wake a blocked receiver after unlocking, so it does not wake only to
      // wait for the lock this sender still holds.
      const bool wake = blocked_receivers_ > 0;
      lk.unlock();
      if (wake) not_empty_.notify_one();
      return true;
    }
    // Rendezvous: one offered value at a time, wait until a receiver takes it.
    wait_locked(not_full_, lk, blocked_senders_, [&] { return closed_ || q_.empty(); });
    if (closed_) return false;
    q_.push_back(std::move(v));
    const uint64_t ticket = ++offered_;
    wake_receivers_locked();
    wait_locked(taken_cv_, lk, blocked_senders_, [&] { return taken_ >= ticket || closed_; });
    if (taken_ >= ticket) return true;
    q_.clear();  // closed before anybody took it
    not_full_.notify_all();
    return false;
  }

  // Queues the value only if that needs no wait. A rendezvous queue accepts
  // it only while a receiver is blocked in recv or recv_for (a select's
  // receive case does not wait that way, so two selects never pair up).
  bool try_send(T v) {
    std::unique_lock<std::mutex> lk(mu_);
    if (overflow_ == Overflow::kDropOldest) return push_dropping_oldest(std::move(v), lk);
    if (closed_) return false;
    if (cap_ > 0) {
      if (q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
      wake_receivers_locked();
      return true;
    }
    if (!q_.empty() || blocked_receivers_ == 0) return false;
    q_.push_back(std::move(v));
    ++offered_;
    wake_receivers_locked();
    return true;
  }

  // Blocks for a value; empty once the queue is closed and drained.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lk(mu_);
    if (!closed_ && q_.empty()) {
      receiver_arrives_locked();
      not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
      --blocked_receivers_;
    }
    if (cap_ == 0) return take_locked();
    // Buffered: as in send, a blocked sender is woken after unlocking.
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    notify_waiters_locked();
    const bool wake = blocked_senders_ > 0;
    lk.unlock();
    if (wake) not_full_.notify_one();
    return v;
  }

  // As recv, but gives up after the timeout (real time). The status says
  // whether the result is a value, a timeout or the end of the queue.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, RecvStatus* status = nullptr) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!closed_ && q_.empty()) {
      receiver_arrives_locked();
      not_empty_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
      --blocked_receivers_;
    }
    auto v = take_locked();
    if (status != nullptr) *status = v ? RecvStatus::kOk : (closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty);
    return v;
  }

  // Never waits.
  RecvStatus try_recv(std::optional<T>& out) {
    std::unique_lock<std::mutex> lk(mu_);
    out = take_locked();
    if (out) return RecvStatus::kOk;
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  // Batched hand-off for high-rate queues: one lock and at most one wake-up
  // per batch instead of per value. Sends the values of `batch` in order,
  // blocking while the queue is full, with the same capacity, order and
  // close semantics as send. Returns how many were queued (fewer than the
  // batch only when the queue closed; the rest are dropped). Clears `batch`
  // and keeps its capacity, so a producer can reuse it as its stage. A
  // rendezvous queue hands the values over one by one, each as send does.
  size_t send_many(std::vector<T>& batch) {
    if (overflow_ == Overflow::kDropOldest || cap_ == 0) return send_each(batch);
    size_t sent = 0;
    bool wake = false;
    std::unique_lock<std::mutex> lk(mu_);
    while (sent < batch.size()) {
      if (wake) {
        // The queue is full: let waiting receivers take what is queued.
        not_empty_.notify_all();
        wake = false;
      }
      wait_locked(not_full_, lk, blocked_senders_, [&] { return closed_ || q_.size() < cap_; });
      if (closed_) break;
      const size_t n = std::min(cap_ - q_.size(), batch.size() - sent);
      for (size_t i = 0; i < n; ++i) q_.push_back(std::move(batch[sent + i]));
      sent += n;
      notify_waiters_locked();
      wake = blocked_receivers_ > 0;
    }
    lk.unlock();
    // As in send: a blocked receiver is woken after unlocking.
    if (wake) not_empty_.notify_all();
    batch.clear();
    return sent;
  }

  // The non-blocking send_many: queues, in order, the values of `batch` that
  // fit now and drops the rest. Returns how many were queued (0 once the
  // queue is closed). Clears `batch` and keeps its capacity. At most one
  // wake-up per batch. Buffered queues only.
  size_t try_send_many(std::vector<T>& batch) {
    if (overflow_ == Overflow::kDropOldest) return send_each(batch);
    size_t sent = 0;
    std::unique_lock<std::mutex> lk(mu_);
    if (!closed_ && q_.size() < cap_) {
      sent = std::min(cap_ - q_.size(), batch.size());
      for (size_t i = 0; i < sent; ++i) q_.push_back(std::move(batch[i]));
    }
    bool wake = false;
    if (sent > 0) {
      notify_waiters_locked();
      wake = blocked_receivers_ > 0;
    }
    lk.unlock();
    if (wake) not_empty_.notify_all();
    batch.clear();
    return sent;
  }

  // Blocks until at least one value is queued or the queue is closed, then
  // moves up to `max` values into `out` (appended, in order). Returns false,
  // with nothing taken, once the queue is closed and drained. Buffered
  // queues only.
  bool recv_many(std::vector<T>& out, size_t max) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!closed_ && q_.empty()) {
      receiver_arrives_locked();
      not_empty_.wait(lk, [&] { return closed_ || !q_.empty(); });
      --blocked_receivers_;
    }
    if (q_.empty()) return false;
    const size_t n = std::min(max, q_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(q_.front()));
      q_.pop_front();
    }
    notify_waiters_locked();
    const bool wake = blocked_senders_ > 0;
    lk.unlock();
    if (wake) not_full_.notify_all();
    return true;
  }

  // Idempotent; wakes every blocked sender and receiver and every select
  // waiting on the queue. Notifies under the lock: a woken select may return
  // and destroy its waiter at once.
  void close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
    for (Waiter* w : waiters_) w->notify();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  size_t len() const {
    std::lock_guard<std::mutex> lk(mu_);
    return cap_ == 0 ? 0 : q_.size();
  }
  size_t cap() const { return cap_; }
  // Tasks blocked in send or recv, plus selects waiting on this queue; lets a
  // test know that the other side has reached its wait.
  size_t waiting() const {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<size_t>(blocked_senders_ + blocked_receivers_) + waiters_.size();
  }

  void add_waiter(Waiter* w) override {
    std::lock_guard<std::mutex> lk(mu_);
    waiters_.push_back(w);
  }
  void remove_waiter(Waiter* w) override {
    std::lock_guard<std::mutex> lk(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 private:
  // Overflow::kDropOldest: queues v at once, first dropping the oldest value
  // when the queue is full. False once the queue is closed.
  bool push_dropping_oldest(T v, std::unique_lock<std::mutex>& lk) {
    if (closed_) return false;
    bool dropped = false;
    if (q_.size() >= cap_) {
      q_.pop_front();
      ++dropped_;
      dropped = true;
    }
    q_.push_back(std::move(v));
    notify_waiters_locked();
    const bool wake = blocked_receivers_ > 0;
    const uint64_t total = dropped_;
    lk.unlock();
    if (wake) not_empty_.notify_one();
    if (dropped && on_drop_) on_drop_(total);
    return true;
  }
  size_t send_each(std::vector<T>& batch) {
    size_t sent = 0;
    for (auto& v : batch) {
      if (!send(std::move(v))) break;
      ++sent;
    }
    batch.clear();
    return sent;
  }

  std::optional<T> take_locked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    if (cap_ == 0) {
      ++taken_;
      taken_cv_.notify_all();
    }
    not_full_.notify_one();
    // A select waiting to send may fit now.
    for (Waiter* w : waiters_) w->notify();
    return v;
  }
  void wake_receivers_locked() {
    not_empty_.notify_one();
    notify_waiters_locked();
  }
  // Selects are woken under the lock: one may return and destroy its waiter
  // as soon as it sees the signal.
  void notify_waiters_locked() {
    for (Waiter* w : waiters_) w->notify();
  }
  // A receiver is about to block: on a rendezvous queue that makes a select's
  // send case ready, so waiting selects look again.
  void receiver_arrives_locked() {
    ++blocked_receivers_;
    if (cap_ == 0) {
      for (Waiter* w : waiters_) w->notify();
    }
  }
  template <class Pred>
  static void wait_locked(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, int& blocked, Pred ready) {
    if (ready()) return;
    ++blocked;
    cv.wait(lk, ready);
    --blocked;
  }

  const size_t cap_;
  const Overflow overflow_ = Overflow::kWait;
  std::function<void(uint64_t)> on_drop_;
  uint64_t dropped_ = 0;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_, taken_cv_;
  Ring<T> q_;
  bool closed_ = false;
  uint64_t offered_ = 0, taken_ = 0;
  int blocked_receivers_ = 0, blocked_senders_ = 0;
  std::vector<Waiter*> waiters_;
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(size_t capacity = 0) {
  return std::make_shared<Chan<T>>(capacity);
}
template <class T>
ChanPtr<T> MakeChan(size_t capacity, Overflow overflow) {
  return std::make_shared<Chan<T>>(capacity, overflow);
}

}  // namespace qx::rt
