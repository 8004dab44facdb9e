/*
 * Implements FanOut. Deliver runs each consumer on the caller's task under that consumer's turn
 * lock, then puts the batch into each output queue, which either blocks or drops. A mutex guards
 * the closed flag and a count of running deliveries. Close therefore closes the outputs and Ended
 * either at once or when the last running delivery returns.
 */
#include "agents/queryagent/fanout.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/runtime/fault.h"
#include "log/log.h"

namespace qx::queryagent {

FanOut::FanOut() : ended_(rt::MakeChan<rt::Unit>(0)) {}

FanOut::~FanOut() { Close(); }

void FanOut::AddConsumer(std::shared_ptr<QueryEventConsumer> consumer) {
  rt::Check(consumer != nullptr, "FanOut without a consumer");
  consumers_.push_back(std::move(consumer));
}

std::shared_ptr<query::QueryEventChan> FanOut::AddOutput(size_t capacity, bool blocking) {
  // Batches need buffered queues: a capacity of 0 becomes 1.
  auto ch = std::make_shared<query::QueryEventChan>(std::max<size_t>(capacity, 1));
  outputs_.push_back(Output{ch, blocking});
  return ch;
}

void FanOut::consume(QueryEventConsumer& c, const std::vector<query::QueryEventPtr>& batch, bool wait) {
  // With wait off, try_lock gives up at once when another task holds the turn, and this consumer
  // misses the batch.
  std::unique_lock<std::mutex> turn(c.turn, std::defer_lock);
  if (wait) {
    turn.lock();
  } else if (!turn.try_lock()) {
    return;
  }
  // An exception from Consume is caught and logged, so later consumers and outputs still get the
  // batch.
  try {
    c.Consume(batch);
  } catch (...) {
    const std::exception_ptr ep = std::current_exception();
    log::Warnln("Recovered from panic:", c.Name(), rt::Describe(ep), rt::StackOf(ep));
  }
}

size_t FanOut::Deliver(std::vector<query::QueryEventPtr>& batch, bool wait) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) {
      batch.clear();
      return 0;
    }
    // Counting the delivery before mu_ is released stops Close from closing the outputs while this
    // delivery still sends to them.
    ++active_;
  }
  const size_t n = batch.size();
  for (const auto& c : consumers_) consume(*c, batch, wait);
  std::vector<query::QueryEventPtr> stage;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    // The last output takes the batch itself; the others get copies of the pointers.
    if (i + 1 == outputs_.size()) {
      stage.swap(batch);
    } else {
      stage.assign(batch.begin(), batch.end());
    }
    const Output& o = outputs_[i];
    if (o.blocking && wait) {
      o.ch->send_many(stage);
      continue;
    }
    const size_t sent = o.ch->try_send_many(stage);
    // Drops are measured against n, the batch size taken before the last output swapped the batch
    // away.
    if (sent < n) {
      dropped_.fetch_add(n - sent, std::memory_order_relaxed);
      log::Debug("Fanout did not write to channel!");
    }
  }
  // Without outputs, the last reference of each event goes here.
  batch.clear();
  std::lock_guard<std::mutex> lk(mu_);
  // The last delivery to finish after a Close does the finishing that Close put off.
  if (--active_ == 0 && closed_) finishLocked();
  return n;
}

void FanOut::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return;
  closed_ = true;
  if (active_ == 0) finishLocked();
}

void FanOut::finishLocked() {
  for (const auto& o : outputs_) o.ch->close();
  ended_->close();
}

}  // namespace qx::queryagent
