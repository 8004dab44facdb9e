#include "agents/proto/tcp/sniffer/async_workers.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include "agents/proto/tcp/sniffer/held_budget.h"
#include "agents/proto/tcp/sniffer/progress.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/chan.h"
#include "core/runtime/fault.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::sniffer {

namespace {

// Payload copies of a batch go into blocks of this size.
constexpr size_t kBlockBytes = 32 << 10;
// Blocks a batch keeps when it is reused.
constexpr size_t kKeptBlocks = 2;
// Emptied batches a worker keeps for the capture task to reuse.
constexpr size_t kSpareBatches = 2;
// A payload longer than this travels as a copy of its own, which a segment
// that stays stored keeps (a large segment is most often part of a message
// that spans several, so it would be copied twice through the blocks).
constexpr size_t kOwnCopyAbove = 4 << 10;
static_assert(kOwnCopyAbove <= kBlockBytes);

}  // namespace

// One entry of a worker's queue.
struct AsyncWorkers::Item {
  enum class Kind : uint8_t {
    kAdopt,       // the connection joins the worker
    kSegment,     // one segment of it, its payload in the batch's blocks
    kEnd,         // its end marker
    kWaitPassed,  // its quiet-period wait passed
    kDropAsked,   // another task asked it to drop what it holds (never queued)
  };
  Kind kind = Kind::kSegment;
  ConnTask* conn = nullptr;       // kept alive by the batch (Batch::keep)
  pkt::TcpPacket rec;             // kSegment, without owned: its payload is in the blocks
  PacketPtr owned;                // kSegment with a long payload
  uint64_t gen = 0;               // kWaitPassed: the wait it ends
};

// Entries for one worker, handed over whole, and what they need: the payload
// copies of their segments and a reference to every connection they name.
struct AsyncWorkers::Batch {
  std::vector<Item> items;
  std::vector<std::shared_ptr<ConnTask>> keep;
  int64_t segments = 0;
  int32_t adopted = 0;
  size_t bytes = 0;  // payload copied
  uint64_t serial = 0;

  Batch() {
    items.reserve(kAsyncStageEntries);
    keep.reserve(16);
  }

  bool full() const { return items.size() >= kAsyncStageEntries || bytes >= kAsyncStageBytes; }

  // Copies a payload of at most kBlockBytes into the batch's blocks.
  std::span<const uint8_t> copy(std::span<const uint8_t> p) {
    const size_t n = p.size();
    if (n == 0) return {};
    if (inUse_ == 0 || used_ + n > kBlockBytes) {
      if (inUse_ == blocks_.size()) blocks_.push_back(std::make_unique<uint8_t[]>(kBlockBytes));
      ++inUse_;
      used_ = 0;
    }
    uint8_t* dst = blocks_[inUse_ - 1].get() + used_;
    used_ += n;
    std::memcpy(dst, p.data(), n);
    bytes += n;
    return {dst, n};
  }

  // Empties the batch for reuse (releasing its connection references).
  void reset() {
    items.clear();
    keep.clear();
    segments = 0;
    adopted = 0;
    bytes = 0;
    serial = 0;
    if (blocks_.size() > kKeptBlocks) blocks_.resize(kKeptBlocks);
    inUse_ = 0;
    used_ = 0;
  }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  size_t inUse_ = 0;  // blocks_[0, inUse_) hold payloads
  size_t used_ = 0;   // bytes used in the last of them
};

struct AsyncWorkers::State : std::enable_shared_from_this<State> {
  using BatchPtr = std::unique_ptr<Batch>;

  explicit State(AsyncWorkersOptions o)
      : opts(std::move(o)), clock(opts.clock != nullptr ? opts.clock : &rt::RealClock()) {}

  AsyncWorkersOptions opts;
  rt::Clock* const clock;
  std::vector<std::unique_ptr<rt::Chan<BatchPtr>>> queues;
  // Each worker's handler state (opts.newTask), touched by that worker only.
  std::vector<std::unique_ptr<HandlerTask>> tasks;
  // Each worker's progress in capture time, for handlers that wait for
  // another connection's (sniffer::progress).
  std::vector<std::unique_ptr<progress::Slot>> progress;
  std::atomic<size_t> next{0};

  // Batches each worker emptied, for the capture task (and the timer) to fill again.
  struct Spares {
    std::mutex mu;
    std::vector<BatchPtr> batches;
  };
  std::vector<std::unique_ptr<Spares>> spares;

  std::atomic<int32_t> active{0};
  std::mutex activeMu;
  std::condition_variable activeCv;
  rt::WaitGroup running;  // workers and the timer thread

  // Timers: one heap entry per connection with a wait, at most (see schedule).
  struct Entry {
    rt::WallTime when;
    uint64_t seq;
    std::weak_ptr<ConnTask> conn;
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };
  std::mutex mu;
  std::condition_variable cv;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  uint64_t seq = 0;
  bool stopping = false;
  bool kick = false;  // a new earliest deadline, or the clock's timer fired
  std::atomic<bool> shutDown{false};  // stopping, for the capture task's checks without the lock

  BatchPtr takeSpare(size_t worker) {
    Spares& s = *spares[worker];
    {
      std::lock_guard<std::mutex> lk(s.mu);
      if (!s.batches.empty()) {
        BatchPtr b = std::move(s.batches.back());
        s.batches.pop_back();
        return b;
      }
    }
    return std::make_unique<Batch>();
  }
  void giveSpare(size_t worker, BatchPtr b) {
    b->reset();  // the connection references go here, on the worker
    Spares& s = *spares[worker];
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.batches.size() < kSpareBatches) s.batches.push_back(std::move(b));
  }

  void idle(size_t ix) {
    if (tasks[ix] == nullptr && !opts.idle) return;
    try {
      if (tasks[ix] != nullptr) tasks[ix]->Idle();
      if (opts.idle) opts.idle();
    } catch (...) {
      std::exception_ptr ep = std::current_exception();
      log::Warnln("Recovered from panic:", opts.device, rt::Describe(ep), rt::StackOf(ep));
    }
  }

  // Worker: (re)starts the waits of the connections a batch touched, each
  // for its own length from now (the end of the batch), under one lock. A
  // restart moves a deadline later; only a deadline earlier than the
  // connection's live heap entry needs a new entry, so a busy connection
  // does not grow the heap.
  void schedule(const std::vector<ConnTask*>& conns) {
    const rt::WallTime now = clock->Now();
    bool earliest = false;
    {
      std::lock_guard<std::mutex> lk(mu);
      for (ConnTask* c : conns) {
        AsyncWait& w = c->async;
        const rt::WallTime due = now + w.wait;
        w.timing = true;
        ++w.timerGen;
        w.timerDue = due;
        if (!w.timerQueued || due < *w.timerQueued) {
          earliest = earliest || heap.empty() || due < heap.top().when;
          heap.push(Entry{due, seq++, c->weakTaskRef()});
          w.timerQueued = due;
        }
      }
      if (earliest) kick = true;
    }
    if (earliest) cv.notify_one();
  }
  void cancel(ConnTask& c) {
    AsyncWait& w = c.async;
    if (!w.timing) return;  // no wait was started since the last cancel
    w.timing = false;
    std::lock_guard<std::mutex> lk(mu);
    ++w.timerGen;
    w.timerDue.reset();
  }

  void workerLoop(size_t ix) {
    rt::SetThreadName("tcpconn-" + std::to_string(ix));
    rt::Chan<BatchPtr>& q = *queues[ix];
    // The connections the batch touched (each once), those of them that
    // wait next, and, for the observer, each entry's wait.
    std::vector<ConnTask*> touched, waiting;
    std::vector<std::pair<const ConnTask*, rt::Duration>> observed;
    // Another task that asks this one to drop what its connections hold
    // wakes it with an empty batch when nothing is queued (otherwise it
    // answers once it is done with the batch at hand).
    std::vector<std::shared_ptr<HeldHolder>> asked;
    SetDropAskedWake([weak = weak_from_this(), ix] {
      auto st = weak.lock();
      if (st != nullptr && st->queues[ix]->len() == 0) st->queues[ix]->try_send(st->takeSpare(ix));
    });
    auto lastIdle = std::chrono::steady_clock::now();
    while (std::optional<BatchPtr> got = q.recv()) {
      Batch& b = **got;
      CaptureTime last = kZeroTime;
      for (Item& it : b.items) {
        if (it.kind == Item::Kind::kSegment) last = it.owned != nullptr ? it.owned->pkt.Timestamp : it.rec.Timestamp;
        handle(it, touched, observed);
      }
      if (DropsAsked()) answerDropsAsked(asked, touched, observed);
      progress[ix]->Handled(b.segments, last);
      for (ConnTask* c : touched) {
        c->async.touched = false;
        if (c->async.ended) continue;
        if (c->async.wait > rt::Duration{0}) {
          waiting.push_back(c);
        } else {
          cancel(*c);
        }
      }
      if (!waiting.empty()) schedule(waiting);
      touched.clear();
      waiting.clear();
      asked.clear();
      for (const auto& [c, w] : observed) opts.onWait(*c, w);
      observed.clear();
      giveSpare(ix, std::move(*got));
      // Nothing more to do right now, or busy for a while: hand on what the
      // handlers kept back.
      const auto now = std::chrono::steady_clock::now();
      if (q.len() == 0 || now - lastIdle >= kAsyncIdleEvery) {
        idle(ix);
        lastIdle = now;
      }
    }
    SetDropAskedWake(nullptr);
    idle(ix);
  }

  // The drops other tasks asked of this one; the holders stay referenced
  // (asked) until the batch is done.
  void answerDropsAsked(std::vector<std::shared_ptr<HeldHolder>>& asked, std::vector<ConnTask*>& touched,
                        std::vector<std::pair<const ConnTask*, rt::Duration>>& observed) {
    asked = TakeDropsAsked();
    Item it;
    it.kind = Item::Kind::kDropAsked;
    for (auto& h : asked) {
      // The holders a worker's task holds for are its connections.
      it.conn = dynamic_cast<ConnTask*>(h.get());
      if (it.conn != nullptr) handle(it, touched, observed);
    }
  }

  void handle(Item& it, std::vector<ConnTask*>& touched,
              std::vector<std::pair<const ConnTask*, rt::Duration>>& observed) {
    ConnTask& c = *it.conn;
    AsyncWait& w = c.async;
    if (w.ended) return;  // what was queued behind a fault or the end is dropped
    try {
      switch (it.kind) {
        case Item::Kind::kAdopt:
          c.adopted(tasks[w.worker].get());
          break;
        case Item::Kind::kSegment:
          // The record and payload belong to the batch: copied only when
          // the segment stays stored.
          if (it.owned != nullptr) {
            const bool isRequest = it.owned->pkt.IsRequest;
            segmentDone(w, isRequest, c.pushPacket(std::move(it.owned)));
          } else {
            segmentDone(w, it.rec.IsRequest, c.pushPacket(it.rec));
          }
          break;
        case Item::Kind::kWaitPassed:
          // An entry restarted or ended the wait meanwhile (earlier in this
          // batch, or since the timer fired).
          if (it.gen != w.timerGen || w.touched) return;
          waitPassed(c);
          break;
        case Item::Kind::kDropAsked:
          dropAsked(c);
          break;
        case Item::Kind::kEnd:
          end(c);
          return;
      }
    } catch (...) {
      // A fault ends this connection only: it stops taking segments first,
      // then leaves the sniffer's table.
      c.markClosing();
      std::exception_ptr ep = std::current_exception();
      log::Warnln("Recovered from panic:", opts.device, rt::Describe(ep), rt::StackOf(ep));
      try {
        if (opts.forget) opts.forget(c);
      } catch (...) {
      }
      end(c);
      return;
    }
    // The wait that follows is (re)started once the batch is done.
    if (!w.touched) {
      w.touched = true;
      touched.push_back(&c);
    }
    if (opts.onWait && it.kind != Item::Kind::kDropAsked) observed.emplace_back(&c, w.wait);
  }

  // What follows a segment that left its direction pending or not. A wait
  // runs while a partial message is stored: more of the same direction marks
  // news for the next re-offer, the other direction starts a new first wait,
  // and a segment that leaves nothing stored ends it.
  static void segmentDone(AsyncWait& w, bool dirReq, bool pending) {
    const bool waiting = w.wait > rt::Duration{0};
    if (!waiting) {
      if (pending) {
        w.inRequest = dirReq;
        w.wait = kAsyncFirstWait;
        w.newStuff = false;
      }
      return;
    }
    if (pending && dirReq == w.inRequest) {
      w.newStuff = true;
    } else if (pending) {
      w.inRequest = dirReq;
      w.wait = kAsyncFirstWait;
      w.newStuff = false;
    } else {
      w.inRequest = dirReq;
      w.wait = rt::Duration{0};
      w.newStuff = false;
    }
  }

  // The wait passed: re-offer the stored partial message when more of it
  // arrived, or force it after the longest wait; otherwise wait twice as
  // long. So a quiet connection's partial message is offered again after
  // 200 ms if more of it came, and forced after waits of 200, 400, ...
  // 6400 ms.
  static void waitPassed(ConnTask& c) {
    AsyncWait& w = c.async;
    if (!w.newStuff && w.wait <= kAsyncForceAfter) {
      w.wait *= 2;
      return;
    }
    switch (c.sendPartialPayload(w.inRequest, w.wait > kAsyncForceAfter)) {
      case partialSendStatus::fail:
        w.wait *= 2;
        break;
      case partialSendStatus::sent:
        w.wait = kAsyncFirstWait;
        break;
      case partialSendStatus::cleared:
        w.wait = rt::Duration{0};
        break;
      default:
        throw rt::Fault("sendPartialPayload unknown res");
    }
    w.newStuff = false;
  }

  // Another task asked the connection to drop what it holds.
  static void dropAsked(ConnTask& c) {
    if (!c.dropAsked()) return;
    if (c.storesNothing()) {
      // Nothing is stored any more: no wait.
      c.async.wait = rt::Duration{0};
      c.async.newStuff = false;
    }
  }

  // The connection's task ends. What its end produced is handed on with the
  // worker's next idle step; a sniffer that waits for its tasks joins the
  // workers after the last one ended.
  void end(ConnTask& c) {
    cancel(c);
    c.endTask();
    c.async.ended = true;
    {
      std::lock_guard<std::mutex> lk(activeMu);
      active.fetch_sub(1);
    }
    activeCv.notify_all();
    c.markClosed();
  }

  // Moves the waits that passed by `now` off the heap, into one batch per
  // worker (called with mu held); answers whether any passed.
  bool takePassed(rt::WallTime now, std::vector<BatchPtr>& fired) {
    bool any = false;
    while (!heap.empty() && heap.top().when <= now) {
      Entry e = heap.top();
      heap.pop();
      std::shared_ptr<ConnTask> c = e.conn.lock();
      if (c == nullptr) continue;  // gone
      AsyncWait& w = c->async;
      // Replaced by an entry for an earlier deadline.
      if (!w.timerQueued || *w.timerQueued != e.when) continue;
      w.timerQueued.reset();
      if (!w.timerDue) continue;  // the wait ended
      if (*w.timerDue > now) {    // restarted since: wait on
        heap.push(Entry{*w.timerDue, seq++, c});
        w.timerQueued = w.timerDue;
        continue;
      }
      w.timerDue.reset();
      BatchPtr& b = fired[w.worker];
      if (b == nullptr) b = takeSpare(w.worker);
      Item it;
      it.kind = Item::Kind::kWaitPassed;
      it.gen = w.timerGen;
      it.conn = c.get();
      b->items.push_back(std::move(it));
      b->keep.push_back(std::move(c));
      any = true;
    }
    return any;
  }

  // Other clocks than the real one (a test's manual clock) wake the timer
  // task through a timer of their own, armed outside the lock (lk, released
  // meanwhile): it may fire at once.
  void armWake(std::unique_lock<std::mutex>& lk, rt::Duration in, rt::TimerPtr& armed) {
    lk.unlock();
    if (armed) armed->Stop();
    std::weak_ptr<State> weak = weak_from_this();
    armed = clock->AfterFunc(in, [weak] {
      if (auto st = weak.lock()) {
        std::lock_guard<std::mutex> g(st->mu);
        st->kick = true;
        st->cv.notify_one();
      }
    });
    lk.lock();
  }

  void timerLoop() {
    rt::SetThreadName("tcpconn-timers");
    const bool real = clock == &rt::RealClock();
    rt::TimerPtr armed;
    std::optional<rt::WallTime> armedFor;
    // The passed waits, one batch per worker.
    std::vector<BatchPtr> fired(queues.size());
    std::unique_lock<std::mutex> lk(mu);
    while (!stopping) {
      const rt::WallTime now = clock->Now();
      if (takePassed(now, fired)) {
        lk.unlock();
        for (size_t w = 0; w < fired.size(); ++w) {
          if (fired[w] != nullptr) queues[w]->send(std::move(fired[w]));
          fired[w] = nullptr;
        }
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
        if (armedFor != due) {
          armWake(lk, due - now, armed);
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
  const size_t entries = std::max<size_t>(state_->opts.queueCapacity, 1);
  const size_t batches = (entries + kAsyncStageEntries - 1) / kAsyncStageEntries;
  for (size_t i = 0; i < n; ++i) {
    state_->queues.push_back(std::make_unique<rt::Chan<State::BatchPtr>>(batches));
    state_->progress.push_back(std::make_unique<progress::Slot>());
    state_->tasks.push_back(state_->opts.newTask ? state_->opts.newTask() : nullptr);
    state_->spares.push_back(std::make_unique<State::Spares>());
    staged_.push_back(std::make_unique<Batch>());
  }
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

AsyncWorkers::Batch& AsyncWorkers::batchFor(ConnTask& c) {
  Batch& b = *staged_[c.async.worker];
  if (b.serial == 0) b.serial = ++batchSerial_;
  if (c.async.keptIn != b.serial) {
    c.async.keptIn = b.serial;
    b.keep.push_back(c.taskRef());
  }
  return b;
}

void AsyncWorkers::staged(size_t worker) {
  if (staged_[worker]->full()) flush(worker);
}

void AsyncWorkers::flush(size_t worker) {
  State::BatchPtr& b = staged_[worker];
  if (b->items.empty()) return;
  const int64_t segments = b->segments;
  const int32_t adopted = b->adopted;
  if (segments > 1) state_->progress[worker]->Queued(segments - 1);
  const bool sent = state_->queues[worker]->send(std::move(b));
  b = state_->takeSpare(worker);
  if (sent) return;
  // The pool was shut down meanwhile: what was not sent no longer counts as
  // pending, and connections that never reached their worker do not count as
  // active. (Rare; only at the very end.)
  state_->progress[worker]->Handled(segments, kZeroTime);
  if (adopted > 0) {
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

bool AsyncWorkers::Adopt(ConnTask& c) {
  State& st = *state_;
  if (st.shutDown.load(std::memory_order_acquire)) return false;
  c.async.worker = st.next.fetch_add(1) % st.queues.size();
  {
    std::lock_guard<std::mutex> lk(st.activeMu);
    st.active.fetch_add(1);
  }
  Batch& b = batchFor(c);
  Item it;
  it.kind = Item::Kind::kAdopt;
  it.conn = &c;
  b.items.push_back(std::move(it));
  ++b.adopted;
  staged(c.async.worker);
  return true;
}

bool AsyncWorkers::Enqueue(ConnTask& c, const pkt::TcpPacket& p) {
  if (state_->shutDown.load(std::memory_order_acquire)) return false;
  Batch& b = batchFor(c);
  // The worker counts as busy from the batch's first segment on; the rest
  // are counted when the batch is handed over.
  if (b.segments == 0) state_->progress[c.async.worker]->Queued(1);
  Item& it = b.items.emplace_back();
  it.kind = Item::Kind::kSegment;
  it.conn = &c;
  if (p.Payload.size() > kOwnCopyAbove) {
    it.owned = CopyPacket(p);
    b.bytes += p.Payload.size();
  } else {
    it.rec = p;
    it.rec.Payload = b.copy(p.Payload);
  }
  ++b.segments;
  staged(c.async.worker);
  return true;
}

bool AsyncWorkers::Close(ConnTask& c) {
  if (state_->shutDown.load(std::memory_order_acquire)) return false;
  Batch& b = batchFor(c);
  Item it;
  it.kind = Item::Kind::kEnd;
  it.conn = &c;
  b.items.push_back(std::move(it));
  staged(c.async.worker);
  return true;
}

}  // namespace qx::sniffer
