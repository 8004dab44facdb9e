#include "agents/proto/tcp/sniffer/async_workers.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include "agents/proto/tcp/sniffer/reader/progress.h"
#include "agents/proto/tcp/sniffer/tcp_connection.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/chan.h"
#include "core/runtime/fault.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::sniffer {

// One entry of a worker's queue.
struct AsyncWorkers::Item {
  enum class Kind : uint8_t {
    kAdopt,       // the connection joins the worker
    kSegment,     // one owned segment of it
    kEnd,         // its end marker
    kWaitPassed,  // its quiet-period wait passed
  };
  Kind kind = Kind::kSegment;
  std::shared_ptr<tcpConnection> conn;
  PacketPtr pkt;
  uint64_t gen = 0;  // kWaitPassed: the wait it ends
};

struct AsyncWorkers::State : std::enable_shared_from_this<State> {
  explicit State(AsyncWorkersOptions o)
      : opts(std::move(o)), clock(opts.clock != nullptr ? opts.clock : &rt::RealClock()) {}

  AsyncWorkersOptions opts;
  rt::Clock* const clock;
  std::vector<std::unique_ptr<rt::Chan<Item>>> queues;
  // Each worker's progress in capture time, for handlers that wait for
  // another connection's (sniffer::progress).
  std::vector<std::unique_ptr<progress::Slot>> progress;
  std::atomic<size_t> next{0};

  std::atomic<int32_t> active{0};
  std::mutex activeMu;
  std::condition_variable activeCv;
  rt::WaitGroup running;  // workers and the timer thread

  // Timers: one heap entry per connection with a wait, at most (see schedule).
  struct Entry {
    rt::WallTime when;
    uint64_t seq;
    std::weak_ptr<tcpConnection> conn;
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  std::mutex mu;
  std::condition_variable cv;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  uint64_t seq = 0;
  bool stopping = false;
  bool kick = false;  // a new earliest deadline, or the clock's timer fired
  std::atomic<bool> shutDown{false};  // stopping, for the capture task's checks without the lock

  void idle() {
    if (!opts.idle) return;
    try {
      opts.idle();
    } catch (...) {
      std::exception_ptr ep = std::current_exception();
      log::Warnln("Recovered from panic:", opts.device, rt::Describe(ep), rt::StackOf(ep));
    }
  }

  // Worker: (re)starts c's wait of w from now. Every entry of the connection
  // restarts it, which moves the deadline later; only a deadline earlier
  // than the connection's live heap entry needs a new entry, so a busy
  // connection does not grow the heap.
  void schedule(const std::shared_ptr<tcpConnection>& c, rt::Duration w) {
    const rt::WallTime due = clock->Now() + w;
    c->timing_ = true;
    std::lock_guard<std::mutex> lk(mu);
    ++c->timerGen_;
    c->timerDue_ = due;
    if (!c->timerQueued_ || due < *c->timerQueued_) {
      const bool earliest = heap.empty() || due < heap.top().when;
      heap.push(Entry{due, seq++, c});
      c->timerQueued_ = due;
      if (earliest) {
        kick = true;
        cv.notify_one();
      }
    }
  }
  void cancel(tcpConnection& c) {
    if (!c.timing_) return;  // no wait was started since the last cancel
    c.timing_ = false;
    std::lock_guard<std::mutex> lk(mu);
    ++c.timerGen_;
    c.timerDue_.reset();
  }

  void workerLoop(size_t ix) {
    rt::SetThreadName("tcpconn-" + std::to_string(ix));
    rt::Chan<Item>& q = *queues[ix];
    std::vector<Item> batch;
    batch.reserve(64);
    auto lastIdle = std::chrono::steady_clock::now();
    while (q.recv_many(batch, 64)) {
      int64_t segments = 0;
      CaptureTime last = kZeroTime;
      for (Item& it : batch) {
        if (it.kind == Item::Kind::kSegment) {
          ++segments;
          last = it.pkt->pkt.Timestamp;
        }
        handle(it);
      }
      progress[ix]->Handled(segments, last);
      batch.clear();
      // Nothing more to do right now, or busy for a while: hand on what the
      // handlers kept back.
      const auto now = std::chrono::steady_clock::now();
      if (q.len() == 0 || now - lastIdle >= kAsyncIdleEvery) {
        idle();
        lastIdle = now;
      }
    }
    idle();
  }

  void handle(Item& it) {
    tcpConnection& c = *it.conn;
    if (c.ended_) return;  // what was queued behind a fault or the end is dropped
    try {
      switch (it.kind) {
        case Item::Kind::kAdopt:
          c.adopted();
          break;
        case Item::Kind::kSegment:
          c.asyncSegment(std::move(it.pkt));
          break;
        case Item::Kind::kWaitPassed:
          if (it.gen != c.timerGen_) return;  // an entry restarted or ended the wait meanwhile
          c.asyncWaitPassed();
          break;
        case Item::Kind::kEnd:
          end(c);
          return;
      }
    } catch (...) {
      // A fault ends this connection only: it stops taking segments first,
      // then leaves the sniffer's table.
      c.syncStatus_.store(kSyncStatusClosing, std::memory_order_release);
      std::exception_ptr ep = std::current_exception();
      log::Warnln("Recovered from panic:", opts.device, rt::Describe(ep), rt::StackOf(ep));
      try {
        if (opts.forget) opts.forget(c);
      } catch (...) {
      }
      end(c);
      return;
    }
    if (c.wait_ > rt::Duration{0}) {
      schedule(it.conn, c.wait_);
    } else {
      cancel(c);
    }
    if (opts.onWait) opts.onWait(c, c.wait_);
  }

  // The connection's task ends. What its end produced is handed on with the
  // worker's next idle step; a sniffer that waits for its tasks joins the
  // workers after the last one ended.
  void end(tcpConnection& c) {
    cancel(c);
    c.asyncEnd();
    {
      std::lock_guard<std::mutex> lk(activeMu);
      active.fetch_sub(1);
    }
    activeCv.notify_all();
    c.syncStatus_.store(kSyncStatusClosed, std::memory_order_release);
  }

  void timerLoop() {
    rt::SetThreadName("tcpconn-timers");
    const bool real = clock == &rt::RealClock();
    rt::TimerPtr armed;
    std::optional<rt::WallTime> armedFor;
    std::vector<Item> fired;
    std::unique_lock<std::mutex> lk(mu);
    while (!stopping) {
      const rt::WallTime now = clock->Now();
      while (!heap.empty() && heap.top().when <= now) {
        Entry e = heap.top();
        heap.pop();
        std::shared_ptr<tcpConnection> c = e.conn.lock();
        // Gone, or replaced by an entry for an earlier deadline.
        if (c == nullptr || !c->timerQueued_ || *c->timerQueued_ != e.when) continue;
        c->timerQueued_.reset();
        if (!c->timerDue_) continue;  // the wait ended
        if (*c->timerDue_ > now) {    // restarted since: wait on
          heap.push(Entry{*c->timerDue_, seq++, c});
          c->timerQueued_ = c->timerDue_;
          continue;
        }
        c->timerDue_.reset();
        Item it;
        it.kind = Item::Kind::kWaitPassed;
        it.gen = c->timerGen_;
        it.conn = std::move(c);
        fired.push_back(std::move(it));
      }
      if (!fired.empty()) {
        lk.unlock();
        for (Item& it : fired) queues[it.conn->worker_]->send(std::move(it));
        fired.clear();
        lk.lock();
        continue;
      }
      if (heap.empty()) {
        cv.wait(lk, [&] { return stopping || kick; });
        kick = false;
        continue;
      }
      const rt::WallTime due = heap.top().when;
      if (real) {
        cv.wait_until(lk, due, [&] { return stopping || kick; });
      } else {
        // Other clocks (a test's manual clock) wake the thread through a
        // timer of their own, armed outside the lock: it may fire at once.
        if (armedFor != due) {
          lk.unlock();
          if (armed) armed->Stop();
          std::weak_ptr<State> weak = weak_from_this();
          armed = clock->AfterFunc(due - now, [weak] {
            if (auto st = weak.lock()) {
              std::lock_guard<std::mutex> g(st->mu);
              st->kick = true;
              st->cv.notify_one();
            }
          });
          lk.lock();
          armedFor = due;
        }
        cv.wait(lk, [&] { return stopping || kick; });
      }
      kick = false;
    }
    lk.unlock();
    if (armed) armed->Stop();
  }
};

AsyncWorkers::AsyncWorkers(AsyncWorkersOptions options) : state_(std::make_shared<State>(std::move(options))) {
  const size_t n = std::max<size_t>(state_->opts.workers, 1);
  const size_t cap = std::max<size_t>(state_->opts.queueCapacity, 1);
  for (size_t i = 0; i < n; ++i) state_->queues.push_back(std::make_unique<rt::Chan<Item>>(cap));
  for (size_t i = 0; i < n; ++i) state_->progress.push_back(std::make_unique<progress::Slot>());
  staged_.resize(n);
  for (auto& b : staged_) b.reserve(kAsyncStageEntries);
  state_->running.add(static_cast<int>(n) + 1);
  for (size_t i = 0; i < n; ++i) {
    rt::Go("tcpconn", [st = state_, i] {
      st->workerLoop(i);
      st->running.done();
    });
  }
  rt::Go("tcpconn-timers", [st = state_] {
    st->timerLoop();
    st->running.done();
  });
}

AsyncWorkers::~AsyncWorkers() { Shutdown(); }

bool AsyncWorkers::stage(size_t worker, Item it) {
  if (state_->shutDown.load(std::memory_order_acquire)) return false;
  if (it.kind == Item::Kind::kSegment) state_->progress[worker]->Queued(1);
  std::vector<Item>& batch = staged_[worker];
  batch.push_back(std::move(it));
  if (batch.size() >= kAsyncStageEntries) flush(worker);
  return true;
}

void AsyncWorkers::flush(size_t worker) {
  std::vector<Item>& batch = staged_[worker];
  if (batch.empty()) return;
  int32_t adopted = 0;
  for (const Item& it : batch) adopted += it.kind == Item::Kind::kAdopt ? 1 : 0;
  int64_t segments = 0;
  for (const Item& it : batch) segments += it.kind == Item::Kind::kSegment ? 1 : 0;
  const size_t n = batch.size();
  const size_t sent = state_->queues[worker]->send_many(batch);
  // Only when the pool was shut down meanwhile; what was not sent no longer
  // counts as pending (all of the batch: progress no longer matters then).
  if (sent < n) state_->progress[worker]->Handled(segments, kZeroTime);
  if (sent < n && adopted > 0) {
    // The pool was shut down meanwhile: connections that never reached
    // their worker do not count as active. (Rare; only at the very end.)
    std::lock_guard<std::mutex> lk(state_->activeMu);
    state_->active.fetch_sub(adopted);
    state_->activeCv.notify_all();
  }
}

void AsyncWorkers::Flush() {
  for (size_t w = 0; w < staged_.size(); ++w) flush(w);
}

int32_t AsyncWorkers::Active() const { return state_->active.load(); }

int32_t AsyncWorkers::AwaitInactive(rt::Duration timeout) {
  Flush();  // end markers kept back must reach their workers first
  State& st = *state_;
  if (st.active.load() > 0) {
    // The timeout runs on the clock (a test's manual clock moves it).
    auto passed = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<State> weak = state_;
    rt::TimerPtr timer = st.clock->AfterFunc(timeout, [weak, passed] {
      if (auto s = weak.lock()) {
        std::lock_guard<std::mutex> lk(s->activeMu);
        passed->store(true);
        s->activeCv.notify_all();
      }
    });
    {
      std::unique_lock<std::mutex> lk(st.activeMu);
      st.activeCv.wait(lk, [&] { return passed->load() || st.active.load() <= 0; });
    }
    timer->Stop();
  }
  return st.active.load();
}

void AsyncWorkers::Shutdown() {
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->stopping) return;
    state_->stopping = true;
    state_->shutDown.store(true, std::memory_order_release);
  }
  state_->cv.notify_all();
  for (auto& q : state_->queues) q->close();
}

void AsyncWorkers::Join() { state_->running.wait(); }

bool AsyncWorkers::Adopt(const std::shared_ptr<tcpConnection>& c) {
  State& st = *state_;
  c->worker_ = st.next.fetch_add(1) % st.queues.size();
  {
    std::lock_guard<std::mutex> lk(st.activeMu);
    st.active.fetch_add(1);
  }
  Item it;
  it.kind = Item::Kind::kAdopt;
  it.conn = c;
  if (stage(c->worker_, std::move(it))) return true;
  {
    std::lock_guard<std::mutex> lk(st.activeMu);
    st.active.fetch_sub(1);
  }
  st.activeCv.notify_all();
  return false;
}

bool AsyncWorkers::Enqueue(const std::shared_ptr<tcpConnection>& c, PacketPtr p) {
  Item it;
  it.kind = Item::Kind::kSegment;
  it.conn = c;
  it.pkt = std::move(p);
  return stage(c->worker_, std::move(it));
}

bool AsyncWorkers::Close(const std::shared_ptr<tcpConnection>& c) {
  Item it;
  it.kind = Item::Kind::kEnd;
  it.conn = c;
  return stage(c->worker_, std::move(it));
}

}  // namespace qx::sniffer
