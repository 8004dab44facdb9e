// The fan-out: hands every batch of query events that a decoder delivers to
// each consumer, on the decoder's own task. A consumer fed there (the query
// metrics) works on the events while they are in that task's caches; the
// others (the sampling loop) get the batch on a queue that their task reads.
// One call per batch, not per event, on every path.
//
//   auto fanOut = std::make_shared<FanOut>();
//   fanOut->AddConsumer(metrics);                           // counts every event
//   auto sampled = fanOut->AddOutput(1024, /*blocking=*/false);  // takes what fits
//   ... decoders Deliver() their batches ...
//   fanOut->Close();  // the input ends: outputs close, Ended() closes
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "core/runtime/chan.h"

namespace qx::queryagent {

// A consumer that works on every query event on the task that delivers it, a
// batch at a time. Its own task, if it has one, holds `turn` while it touches
// what Consume changes.
class QueryEventConsumer {
 public:
  virtual ~QueryEventConsumer() = default;
  // Called with `turn` held.
  virtual void Consume(const std::vector<query::QueryEventPtr>& batch) = 0;
  // What the log calls it.
  virtual const char* Name() const = 0;

  std::mutex turn;
};

class FanOut final : public query::QueryEventSink {
 public:
  FanOut();
  ~FanOut() override;
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // Set up before the first delivery.
  // A consumer fed on the delivering task: it gets every event, a delivery
  // waiting while another task's delivery has the consumer's turn. A fault
  // of the consumer costs it that batch (logged), never the delivering task.
  void AddConsumer(std::shared_ptr<QueryEventConsumer> consumer);
  // A queue of `capacity` (at least 1) read by another task. A blocking one
  // gets every event (a delivery waits while it is full); the others take
  // what fits and drop the rest (counted, with the DEBUG line "Fanout did
  // not write to channel!" once per batch that lost events).
  std::shared_ptr<query::QueryEventChan> AddOutput(size_t capacity, bool blocking);

  // Hands the batch to the consumers, then to the outputs, in the order they
  // were added, and empties it. With `wait` off nothing waits: a consumer
  // whose turn another task has, or a full output, misses the batch.
  // Answers how many events were taken: none once the fan-out is closed.
  size_t Deliver(std::vector<query::QueryEventPtr>& batch, bool wait) override;

  // The input ends: later deliveries take nothing; once the deliveries still
  // running have returned, every output is closed and Ended() closes.
  // Idempotent.
  void Close();
  // Closed once the input has ended and no delivery runs any more.
  const rt::ChanPtr<rt::Unit>& Ended() const { return ended_; }
  // Events the dropping outputs did not take.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Output {
    std::shared_ptr<query::QueryEventChan> ch;
    bool blocking;
  };
  void consume(QueryEventConsumer& c, const std::vector<query::QueryEventPtr>& batch, bool wait);
  void finishLocked();

  std::vector<std::shared_ptr<QueryEventConsumer>> consumers_;
  std::vector<Output> outputs_;
  std::mutex mu_;
  bool closed_ = false;  // under mu_
  int active_ = 0;       // deliveries running, under mu_
  rt::ChanPtr<rt::Unit> ended_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace qx::queryagent
