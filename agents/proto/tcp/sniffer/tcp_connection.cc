#include "agents/proto/tcp/sniffer/tcp_connection.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "agents/proto/tcp/sniffer/async_workers.h"
#include "agents/proto/tcp/sniffer/sniffer_counters.h"
#include "agents/proto/tcp/sniffer/stream_order.h"
#include "core/runtime/fault.h"
#include "log/log.h"

namespace qx::sniffer {

namespace {

// The connections whose stored segments hold memory, oldest holder first,
// and what they hold together.
struct Holders {
  std::mutex mu;
  tcpConnection* oldest = nullptr;  // the list, linked through the connections
  tcpConnection* newest = nullptr;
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
  std::vector<std::weak_ptr<tcpConnection>> drops;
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
    for (tcpConnection* c = holders().oldest; c != nullptr; c = c->newerHolder_) {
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

std::vector<std::shared_ptr<tcpConnection>> TakeDropsAsked() {
  std::vector<std::shared_ptr<tcpConnection>> out;
  if (!DropsAsked()) return out;
  std::vector<std::weak_ptr<tcpConnection>> asked;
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

std::shared_ptr<tcpConnection> tcpConnection::New(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler,
                                                  int64_t streamLengthLimit) {
  return std::make_shared<tcpConnection>(key, std::move(handler), streamLengthLimit);
}

tcpConnection::tcpConnection(uint64_t k, std::unique_ptr<TcpConnectionHandler> handler, int64_t streamLengthLimit)
    : key(k), handler_(std::move(handler)), streamLengthLimit_(streamLengthLimit) {}

tcpConnection::~tcpConnection() {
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
  request.clear();
  response.clear();
  account();
}

void tcpConnection::linkHolder() {
  Holders& h = holders();
  holding_ = true;
  olderHolder_ = h.newest;
  newerHolder_ = nullptr;
  (h.newest != nullptr ? h.newest->newerHolder_ : h.oldest) = this;
  h.newest = this;
}

void tcpConnection::unlinkHolder() {
  Holders& h = holders();
  (olderHolder_ != nullptr ? olderHolder_->newerHolder_ : h.oldest) = newerHolder_;
  (newerHolder_ != nullptr ? newerHolder_->olderHolder_ : h.newest) = olderHolder_;
  holding_ = false;
  olderHolder_ = newerHolder_ = nullptr;
  clearAsked();
}

void tcpConnection::clearAsked() {
  if (askedBytes_ == 0) return;
  holders().asked.fetch_sub(static_cast<int64_t>(askedBytes_), std::memory_order_relaxed);
  askedBytes_ = 0;
}

void tcpConnection::account() {
  const size_t now = request.heldBytes + response.heldBytes;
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
void tcpConnection::makeRoom() {
  Holders& h = holders();
  TaskHeld& t = taskHeld;
  t.publish();
  if (h.total.load(std::memory_order_relaxed) - h.asked.load(std::memory_order_relaxed) <= kBudget &&
      h.total.load(std::memory_order_relaxed) <= kBudget + kSlack) {
    return;  // the drops pending cover it
  }
  std::vector<std::shared_ptr<tcpConnection>> victims, others;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard<std::mutex> lk(h.mu);
    const int64_t total = h.total.load(std::memory_order_relaxed);
    int64_t uncovered = total - kBudget - h.asked.load(std::memory_order_relaxed);
    int64_t beyond = total - kBudget - kSlack;
    HeldTask* const me = HeldTask::own();
    for (tcpConnection* c = h.oldest; c != nullptr && (uncovered > 0 || beyond > 0); c = c->newerHolder_) {
      HeldTask* const owner = c->holderTask_;
      if (owner == HeldTask::ended()) continue;
      const bool mine = owner == me;
      const bool uncover = c->askedBytes_ == 0 && uncovered > 0;
      if (!uncover && !(mine && beyond > 0)) continue;
      std::shared_ptr<tcpConnection> v = c->weak_from_this().lock();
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

void tcpConnection::dropHeld() {
  const size_t held = held_.load(std::memory_order_relaxed);
  if (handler_ == nullptr || held == 0) return;
  Counters().held_budget_drops.Add();
  log::Debugf("stored segments of all connections hold %d bytes, over the budget of %d; dropping the %d bytes of %d",
              HeldBytes(), kHeldBudgetBytes, held, key);
  // What is complete is still handed over; the handler hears of the rest as
  // of any dropped data.
  if (!request.empty()) offerAll(true);
  if (!response.empty()) offerAll(false);
  account();
  taskHeld.publish();  // the room is there for every task at once
}

bool tcpConnection::dropAsked() {
  {
    std::lock_guard<std::mutex> lk(holders().mu);
    if (askedBytes_ == 0 || holderTask_ == nullptr || holderTask_ != taskHeld.task) return false;
  }
  dropHeld();
  return true;
}

// What the connection holds passes from this task's figures to the published
// total until its new task takes it over.
void tcpConnection::disown() {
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

// A drop asked while the connection was on its way is done by its new task.
void tcpConnection::adopted() {
  if (!holding_) return;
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
  if (asked) dropHeld();
}

bool tcpConnection::offer(bool isRequest, CaptureTime t, TcpReader* r) {
  return isRequest ? handler_->OnRequest(t, r) : handler_->OnResponse(t, r);
}

bool tcpConnection::pushPacket(const pkt::TcpPacket& p) {
  const bool pending = pushImpl(&p, nullptr);
  account();
  return pending;
}

bool tcpConnection::pushPacket(PacketPtr p) {
  if (p == nullptr) return false;
  const pkt::TcpPacket* rec = &p->pkt;
  const bool pending = pushImpl(rec, std::move(p));
  account();
  return pending;
}

// What a segment's handling needs after a handler call, taken before any:
// the handler may drop the stored segment, and with it an owned record.
struct tcpConnection::Arriving {
  bool isReq;
  bool syn;
  uint32_t seq;
  uint32_t ack;
  uint32_t len;
  CaptureTime ts;

  explicit Arriving(const pkt::TcpPacket& p)
      : isReq(p.IsRequest),
        syn((p.Flags & pkt::kTcpSyn) != 0),
        seq(p.Seq),
        ack(p.AckSeq),
        len(static_cast<uint32_t>(p.Payload.size())),
        ts(p.Timestamp) {}
  uint32_t end() const { return seq + len; }
};

// The other side has spoken, and this segment acknowledges only what the
// other side sent: nothing of this side was missed. A client that pipelines
// requests and its server talk at once, so their segments cross in flight;
// what either side has stored of an unfinished message stays stored. What
// the acknowledgement says the capture lost of the other direction becomes
// a hole, and the messages the other direction completed meanwhile are
// handed over first, in capture order.
inline void tcpConnection::crossTurn(const Arriving& a) {
  tcpStream& self = a.isReq ? request : response;
  tcpStream& other = a.isReq ? response : request;
  other.AckedUpTo(a.ack);
  if (!other.held.empty()) {
    const size_t before = other.size();
    Settle(other, false);
    if (other.size() != before) other.unoffered = true;
  }
  if (other.unoffered) _sendPartialPayload(!a.isReq, false);
  if (a.isReq && processingResponse) handler_->OnReset();
  self.lastAck = a.ack;
}

bool tcpConnection::pushImpl(const pkt::TcpPacket* p, PacketPtr owned) {
  if (handler_ == nullptr) return false;  // closed
  const Arriving a(*p);
  // A stored segment always has payload: the reader's progress accounting
  // relies on it. The sniffer never hands over empty non-SYN segments.
  if (a.len == 0 && !a.syn) return false;
  tcpStream& self = a.isReq ? request : response;
  tcpStream& other = a.isReq ? response : request;

  // A resent SYN (or SYN-ACK) of the conversation under way changes nothing.
  if (a.syn && self.synced && a.seq == self.isn) return false;
  // A retransmission of bytes already handed over (or given up) is dropped,
  // whatever came in between: its messages must not be decoded twice. A SYN
  // with another sequence number starts over.
  const Arrival arrival = a.syn ? Arrival::kNew : ArrivalOf(self, a.seq, a.end());
  if (arrival == Arrival::kOld) {
    Counters().retransmissions_dropped.Add();
    return false;
  }
  // Where both directions began with their SYN the conversation's numbers
  // are known: a segment outside them, or acknowledging what the other side
  // cannot have sent, is an earlier conversation's and takes no part (its
  // bytes are no loss of this one's, nor its acknowledgement a gap). An
  // acknowledgement that this side sent last already was taken.
  if (arrival == Arrival::kForeign ||
      (self.lastAck != a.ack && !a.syn && self.synced && other.synced && !other.Acknowledges(a.ack))) {
    Counters().foreign_segments_dropped.Add();
    return false;
  }
  bool ordered = true;  // checked against the direction's stored data (not after a flush)
  if (!other.empty() || self.lastAck != a.ack || (a.isReq && processingResponse)) {
    if (!a.syn && other.Acknowledges(a.ack)) {
      crossTurn(a);
    } else {
      flushTurn(a);
      ordered = false;
    }
  }
  if (ordered) {
    if (streamLengthLimit_ > 0 && self.stored() >= static_cast<uint64_t>(streamLengthLimit_)) limitLength(a.isReq);
    if (arrival == Arrival::kUnrelated) restart(a.isReq);
  }
  if (a.syn) {
    synSeen(a);
    return false;
  }
  if (!a.isReq) {
    if (!request.Acknowledges(a.ack)) {
      discardResponse(a);
      return false;
    }
    // The server took in request bytes the capture has not seen (beyond a
    // FIN's): requests may have been lost where no later request bytes show
    // the gap yet.
    if (a.ack - request.nextSeq - 2 < 0x7fffffffu) response.peerLoss = true;
  }
  return store(a, p, std::move(owned));
}

void tcpConnection::flushTurn(const Arriving& a) {
  tcpStream& self = a.isReq ? request : response;
  tcpStream& other = a.isReq ? response : request;
  // A turn change that may have missed data of the other side, or the
  // first one seen: the stored data of both directions is flushed.
  if (!self.empty() || !other.empty()) {
    const bool selfHeld = !self.empty();
    pushFIN();
    if (a.isReq) {
      handler_->OnReset();
      processingResponse = false;
      request.Forget();
    } else if (selfHeld || processingResponse) {
      handler_->OnReset();
      processingResponse = false;
    }
  } else if (a.isReq || processingResponse) {
    // Nothing stored: a request while no response is being processed, or a
    // response while one is, flushes when it acknowledges something new.
    if (a.isReq != processingResponse && self.lastAck != a.ack) pushFIN();
    handler_->OnReset();
    processingResponse = false;
  }
  other.clear();
  self.lastAck = a.ack;
}

// The direction holds stream-length-limit segments. What the handler can
// read now is offered; what it still waits for (a message longer than the
// limit's segments) is kept, its segments joined into fewer entries, so that
// the limit bounds the entries and not a message's length (the decoder bounds
// that, and the held-bytes budget all of them). Only a direction that still
// has too many entries (gaps each with a few segments behind them) gives its
// stored data up as at a forced offer.
void tcpConnection::limitLength(bool isRequest) {
  tcpStream& s = isRequest ? request : response;
  Counters().stream_limit_flushes.Add();
  if (s.unoffered) _sendPartialPayload(isRequest, false);
  const uint64_t limit = static_cast<uint64_t>(streamLengthLimit_);
  if (s.stored() < limit) return;
  Compact(s, limit, !isRequest);
  if (s.stored() >= limit) _sendPartialPayload(isRequest, true);
}

// The segment's sequence numbers lie nowhere near its direction's: another
// conversation on the same client endpoint. Everything stored is flushed,
// and the direction starts over with it.
void tcpConnection::restart(bool isRequest) {
  pushFIN();
  handler_->OnClear();
  processingResponse = false;
  request.Forget();
  if (!isRequest) response.Forget();
}

void tcpConnection::synSeen(const Arriving& a) {
  tcpStream& self = a.isReq ? request : response;
  pushFIN();
  handler_->OnClear();
  processingResponse = false;
  self.Synchronise(a.seq);
  if (a.isReq) response.Forget();  // a new connection: the server's numbers come with its SYN-ACK
}

// The response acknowledges request data that cannot be the request's
// (before what was seen, or further beyond it than a receive window), or
// none was seen since the connection lost track of it: what it answers is
// unknown.
void tcpConnection::discardResponse(const Arriving& a) {
  if (!response.empty() || !request.empty()) {
    log::Printf("pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d cntOtherPackets=%d",
                request.seen ? request.nextSeq : 0, a.ack, response.stored(), response.stored(), request.stored());
  }
  Counters().ack_mismatch_resets.Add();
  pushFIN();
  handler_->OnReset();
  processingResponse = false;
  request.Forget();
}

bool tcpConnection::store(const Arriving& a, const pkt::TcpPacket* p, PacketPtr&& owned) {
  tcpStream& self = a.isReq ? request : response;
  const bool fresh = !self.seen;
  self.Saw(a.seq, a.end());
  const size_t before = self.size();
  // A direction that starts without its SYN starts anywhere in its stream
  // (the capture began, or lost track of it, mid-conversation): the handler
  // finds where its messages start.
  if (fresh && !self.synced) self.unknownStart = true;
  Placed placed;
  if (a.seq == self.delivered && self.held.empty()) {
    // In order with nothing held, the common case: all of it is handed over.
    if (owned == nullptr) placed.borrowed = before;
    self.append(StoredPacket(p, std::move(owned)));
  } else {
    placed = Place(self, *p, std::move(owned));
    if (!placed.stored) {
      // Every byte is held already.
      Counters().retransmissions_dropped.Add();
      return false;
    }
    if (!self.held.empty()) Settle(self, false);
  }
  if (before == 0 && self.size() > 0) {
    // The first bytes of a message are offered at once: nothing was handed
    // over before them.
    TcpReader r(&self);
    self.unoffered = false;
    const size_t offered = self.size();
    bool consumed = false;
    try {
      consumed = offer(a.isReq, a.ts, &r);
    } catch (...) {
      // The fault ends this capture, and the connection is still closed (and
      // flushed) later: no stored entry may point into the capture buffer by then.
      for (size_t i = 0; i < self.size(); ++i) self.own(i);
      throw;
    }
    if (consumed) self.clearDelivered();
    // The handler gives entries back from the front only.
    const size_t gone = offered - self.size();
    placed.borrowed = placed.borrowed != kNotBorrowed && placed.borrowed >= gone ? placed.borrowed - gone
                                                                                  : kNotBorrowed;
  } else if (self.size() != before) {
    self.unoffered = true;
  }
  if (placed.borrowed != kNotBorrowed) self.own(placed.borrowed);
  processingResponse = !a.isReq;
  return !self.empty();
}

void tcpConnection::offerAll(bool isRequest) {
  tcpStream& s = isRequest ? request : response;
  while (!s.empty()) {
    if (_sendPartialPayload(isRequest, true) == partialSendStatus::cleared) break;
  }
  s.clear();
}

void tcpConnection::pushFIN() {
  offerAll(true);
  offerAll(false);
  handler_->OnResponse(kZeroTime, nullptr);
  response.clear();
}

partialSendStatus tcpConnection::sendPartialPayload(bool isRequest, bool force) {
  const partialSendStatus st = _sendPartialPayload(isRequest, force);
  account();
  return st;
}

namespace {

// The capture time of the last segment of the readable run from the start,
// or, when a hole comes first, of the first segment after it.
CaptureTime RunTime(const tcpStream& s, uint32_t readablePackets) {
  if (readablePackets > 0) return rt::At(s.packets, readablePackets - size_t{1}).pkt->Timestamp;
  for (const StoredPacket& sp : s.packets) {
    if (!sp.isHole()) return sp.pkt->Timestamp;
  }
  return kZeroTime;
}

// The entries a handler that cannot go on drops: holes in front, the
// readable run and the hole that ends it.
size_t StuckRun(const tcpStream& s) {
  size_t k = 0;
  while (k < s.size() && s.packets[k].isHole()) ++k;
  while (k < s.size() && !s.packets[k].isHole()) ++k;
  return k < s.size() ? k + 1 : k;
}

}  // namespace

// One offer, and while a run has to be dropped, the offers of the runs behind
// it (at most one per stored entry, so the loop is bounded). A forced offer
// first gives up every gap: what is held is handed over behind holes.
partialSendStatus tcpConnection::_sendPartialPayload(bool isRequest, bool force) {
  tcpStream& s = isRequest ? request : response;
  if (force) Settle(s, true);
  for (uint32_t level = 0;; ++level) {
    if (s.packets.empty()) {
      if (s.held.empty()) return partialSendStatus::cleared;
      return level == 0 ? partialSendStatus::fail : partialSendStatus::sent;
    }
    TcpReader r(&s);
    s.unoffered = false;
    const PayloadStatsResult st = r.PayloadStats();
    const CaptureTime t = RunTime(s, st.readablePackets);
    offer(isRequest, t, &r);
    processingResponse = !isRequest;
    if (s.size() != st.totalPackets) return s.empty() ? partialSendStatus::cleared : partialSendStatus::sent;
    if (!force) return level == 0 ? partialSendStatus::fail : partialSendStatus::sent;
    // The handler cannot consume the readable run and it may not wait any
    // longer: it is offered once more to be given up, the handler passing
    // over the message it was in (whose length it may know) as over a hole.
    Counters().runs_dropped.Add();
    {
      TcpReader last(&s);
      s.final = true;
      struct Unmark {
        tcpStream& s;
        ~Unmark() { s.final = false; }
      } unmark{s};
      offer(isRequest, t, &last);
    }
    if (s.size() == st.totalPackets) {
      // A handler that cannot give a message up: the run is dropped, and it
      // is told so.
      s.dropFront(StuckRun(s));
      offer(isRequest, t, nullptr);
    }
    if (s.empty()) return partialSendStatus::cleared;
    force = false;
  }
}

void tcpConnection::release() {
  handler_.reset();
  request.clear();
  response.clear();
  account();
}

void tcpConnection::close() {
  uint32_t st = syncStatus_.load(std::memory_order_acquire);
  if (st == kSyncStatusSync) {
    if (handler_ != nullptr) {
      // A fault of the handler here is swallowed: the connection is released all the same.
      try {
        pushFIN();
        handler_->OnClear();
        processingResponse = false;
      } catch (...) {
      }
    }
    release();
    syncStatus_.store(kSyncStatusClosed, std::memory_order_release);
    return;
  }
  if (st == kSyncStatusAsync && syncStatus_.compare_exchange_strong(st, kSyncStatusClosing)) {
    // Waits while the worker's queue is full; the worker ends the connection
    // once it reaches the marker.
    workers_->Close(*this);
  }
}

void tcpConnection::setAsyncMode(const std::shared_ptr<AsyncWorkers>& workers) {
  if (workers == nullptr || syncStatus() != kSyncStatusSync) return;
  workers_ = workers;
  disown();  // the worker claims what the connection holds when it takes it over
  syncStatus_.store(kSyncStatusAsync, std::memory_order_release);
  if (!workers_->Adopt(*this)) {
    // The pool was shut down: the connection stays with the capture task.
    syncStatus_.store(kSyncStatusSync, std::memory_order_release);
    workers_.reset();
    adopted();
  }
}

bool tcpConnection::enqueue(const pkt::TcpPacket& p) {
  if (workers_ == nullptr) return false;
  return workers_->Enqueue(*this, p);
}

// One queued segment. A wait runs while a partial message is stored: more of
// the same direction marks news for the next re-offer, the other direction
// starts a new first wait, and a segment that leaves nothing stored ends it.
void tcpConnection::asyncSegment(const pkt::TcpPacket& p) {
  const bool dirReq = p.IsRequest;
  // The record and payload belong to the worker's batch: copied only when
  // the segment stays stored.
  asyncSegmentDone(dirReq, pushPacket(p));
}

void tcpConnection::asyncSegment(PacketPtr p) {
  const bool dirReq = p->pkt.IsRequest;
  asyncSegmentDone(dirReq, pushPacket(std::move(p)));
}

void tcpConnection::asyncSegmentDone(bool dirReq, bool pending) {
  const bool waiting = wait_ > rt::Duration{0};
  if (!waiting) {
    if (pending) {
      inRequest_ = dirReq;
      wait_ = kAsyncFirstWait;
      newStuff_ = false;
    }
    return;
  }
  if (pending && dirReq == inRequest_) {
    newStuff_ = true;
  } else if (pending) {
    inRequest_ = dirReq;
    wait_ = kAsyncFirstWait;
    newStuff_ = false;
  } else {
    inRequest_ = dirReq;
    wait_ = rt::Duration{0};
    newStuff_ = false;
  }
}

// The wait passed: re-offer the stored partial message when more of it
// arrived, or force it after the longest wait; otherwise wait twice as long.
// So a quiet connection's partial message is offered again after 200 ms if
// more of it came, and forced after waits of 200, 400, ... 6400 ms.
void tcpConnection::asyncWaitPassed() {
  if (!newStuff_ && wait_ <= kAsyncForceAfter) {
    wait_ *= 2;
    return;
  }
  switch (sendPartialPayload(inRequest_, wait_ > kAsyncForceAfter)) {
    case partialSendStatus::fail:
      wait_ *= 2;
      break;
    case partialSendStatus::sent:
      wait_ = kAsyncFirstWait;
      break;
    case partialSendStatus::cleared:
      wait_ = rt::Duration{0};
      break;
    default:
      throw rt::Fault("sendPartialPayload unknown res");
  }
  newStuff_ = false;
}

void tcpConnection::asyncDropAsked() {
  if (!dropAsked()) return;
  if (request.empty() && response.empty()) {
    // Nothing is stored any more: no wait.
    wait_ = rt::Duration{0};
    newStuff_ = false;
  }
}

void tcpConnection::asyncEnd() {
  try {
    if (handler_ != nullptr) {
      pushFIN();
      handler_->OnClear();
      processingResponse = false;
    }
  } catch (...) {
  }
  release();
  ended_ = true;
}

}  // namespace qx::sniffer
