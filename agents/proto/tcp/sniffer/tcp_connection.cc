#include "agents/proto/tcp/sniffer/tcp_connection.h"

#include <utility>

#include "agents/proto/tcp/sniffer/sniffer_counters.h"
#include "agents/proto/tcp/sniffer/stream_order.h"
#include "log/log.h"

namespace qx::sniffer {

std::shared_ptr<tcpConnection> tcpConnection::New(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler,
                                                  int64_t streamLengthLimit) {
  return std::make_shared<tcpConnection>(key, std::move(handler), streamLengthLimit);
}

tcpConnection::tcpConnection(uint64_t k, std::unique_ptr<TcpConnectionHandler> handler, int64_t streamLengthLimit)
    : key(k), handler_(std::move(handler)), streamLengthLimit_(streamLengthLimit) {}

tcpConnection::~tcpConnection() = default;

void tcpConnection::dropHeld() {
  const size_t held = heldBytes();
  if (handler_ == nullptr || held == 0) return;
  Counters().held_budget_drops.Add();
  log::Debugf("stored segments of all connections hold %d bytes, over the budget of %d; dropping the %d bytes of %d",
              HeldBytes(), kHeldBudgetBytes, held, key);
  // What is complete is still handed over; the handler hears of the rest as
  // of any dropped data.
  if (!request.empty()) offerAll(true);
  if (!response.empty()) offerAll(false);
  account();
  publishHeld();  // the room is there for every task at once
}

// What it holds is the new task's now; a drop asked while it was on its way
// is done here.
void tcpConnection::adopted(HandlerTask* task) {
  if (task != nullptr && handler_ != nullptr) handler_->OnTask(task);
  if (adoptHeld()) dropHeld();
}

bool tcpConnection::offer(bool isRequest, CaptureTime t, TcpReader* r) {
  return isRequest ? handler_->OnRequest(t, r) : handler_->OnResponse(t, r);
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
    adopted(nullptr);
  }
}

bool tcpConnection::enqueue(const pkt::TcpPacket& p) {
  if (workers_ == nullptr) return false;
  return workers_->Enqueue(*this, p);
}

void tcpConnection::endTask() {
  try {
    if (handler_ != nullptr) {
      pushFIN();
      handler_->OnClear();
      processingResponse = false;
    }
  } catch (...) {
  }
  release();
}

}  // namespace qx::sniffer
