// The connection tasks of the asynchronous capture modes: a fixed pool of
// workers, each reading its own bounded queue, runs the connections handed to
// it (a connection always on the same worker, so its segments keep their
// order and its handler is called by one task at a time), and one timer
// thread keeps the quiet-period waits of every connection. No thread,
// queue or timer is made per connection.
//
// The capture task adopts a connection (tcpConnection::setAsyncMode), then
// queues copies of its segments (enqueue) and finally its end marker
// (close); the worker runs the connection's reassembly and handler for each
// entry through the connection's ConnTask side (conn_task.h) and, while a
// partial message is stored, restarts the connection's wait, whose state
// (AsyncWait) the connection carries for the pool. A wait that passes comes
// back to the worker as an entry of its own.
//
// Entries travel in batches, one per worker: the capture task fills a batch
// (short segment payloads are copied into the batch's own blocks, so such a
// segment costs no allocation; a long one gets a copy of its own, which the
// connection keeps if it stays stored) and hands it over whole; the worker works through it,
// restarts the waits of the connections it touched once, and gives the batch
// back for reuse. An entry names its connection by pointer; the batch holds
// one reference to each connection it names, so a connection lives at least
// until its worker is done with the batch.
//
// After each batch a worker drops what its connections hold where another
// task asked it to (the process's budget of stored segments,
// held_budget.h); the asking task wakes an idle worker with an empty
// batch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/conn_task.h"
#include "agents/proto/tcp/sniffer/reader/tcp_connection_handler.h"
#include "core/runtime/clock.h"

namespace qx::sniffer {

// Quiet-period waits of a connection's task: a stored partial message is
// re-offered after the first wait when more of it arrived; waits double while
// nothing comes, and the first one longer than kAsyncForceAfter forces it.
inline constexpr rt::Duration kAsyncFirstWait = std::chrono::milliseconds(200);
inline constexpr rt::Duration kAsyncForceAfter = std::chrono::seconds(5);

// Workers of a pool unless told otherwise.
inline constexpr size_t kDefaultAsyncWorkers = 4;
// Entries queued to one worker (in batches, rounded up to whole batches); the
// capture waits while its queue is full.
inline constexpr size_t kAsyncWorkerQueue = 1024;
// Entries the capture task keeps back per worker before it hands them over
// (one queue operation and at most one wake-up per batch).
inline constexpr size_t kAsyncStageEntries = 512;
// Payload bytes a batch holds at most before it is handed over (a single
// larger segment makes a batch of its own size).
inline constexpr size_t kAsyncStageBytes = 256 << 10;
// A worker that never runs out of entries still calls its handler state's
// Idle this often, so that what its handlers kept back does not wait for long.
inline constexpr std::chrono::milliseconds kAsyncIdleEvery{100};

struct AsyncWorkersOptions {
  std::string device;                    // for the fault log line
  size_t workers = kDefaultAsyncWorkers;  // at least 1
  size_t queueCapacity = kAsyncWorkerQueue;
  rt::Clock* clock = nullptr;            // quiet-period waits; none: the real clock
  // After a fault in a connection: removes it from the sniffer's table and
  // LRU list if it is still there (under the sniffers' lock).
  std::function<void(ConnTask&)> forget;
  // Makes the handlers' state of each worker (the handler factory's
  // NewTask), owned by the pool and used by that worker only: its
  // connections' handlers get it when they join the worker, and its Idle is
  // called on the worker when its queue ran empty, at least every
  // kAsyncIdleEvery while it is busy, and when it ends.
  std::function<std::unique_ptr<HandlerTask>()> newTask;
  // Optional observer, called on a worker after each such Idle.
  std::function<void()> idle;
  // Optional observer, called on the worker for each entry of a connection
  // with the wait that followed it (0: none, the next entry only), once the
  // waits of the entry's batch have been restarted. Lets tests step a manual
  // clock in lockstep with the workers.
  std::function<void(const ConnTask&, rt::Duration)> onWait;
};

class AsyncWorkers {
 public:
  explicit AsyncWorkers(AsyncWorkersOptions options);
  // Shuts the pool down (without waiting for its workers).
  ~AsyncWorkers();
  AsyncWorkers(const AsyncWorkers&) = delete;
  AsyncWorkers& operator=(const AsyncWorkers&) = delete;

  // Connections adopted and not yet ended.
  int32_t Active() const;
  // Capture task: hands over what it kept back, then waits until no
  // connection is active or `timeout` has passed on the clock; answers how
  // many are still active.
  int32_t AwaitInactive(rt::Duration timeout);
  // Capture task: hands the entries it kept back to the workers, waiting
  // while a queue is full. The capture task calls it whenever it is idle
  // (whenever the capture loop idles, before the end-of-capture wait); entries are also
  // handed over when a worker's batch is full.
  void Flush();
  // Closes the workers' queues and stops the timer thread. Workers end once
  // they have worked through what was queued; nothing waits for them.
  void Shutdown();
  // Waits (for real) until every worker has ended, after Shutdown: once no
  // connection is active, workers only work through what is left and call
  // their handler state's Idle a last time.
  void Join();

  // Capture task: the calls behind tcpConnection's setAsyncMode, enqueue and
  // close; the entries are kept back in the capture task's batch for the
  // connection's worker. False when the pool was shut down.
  bool Adopt(ConnTask& c);
  bool Enqueue(ConnTask& c, const pkt::TcpPacket& p);
  bool Close(ConnTask& c);

 private:
  struct Item;
  struct Batch;
  struct State;

  // The capture task's batch for c's worker, with a reference to c in it.
  Batch& batchFor(ConnTask& c);
  void staged(size_t worker);
  void flush(size_t worker);

  std::shared_ptr<State> state_;
  // The capture task's batches, one per worker.
  std::vector<std::unique_ptr<Batch>> staged_;
  // Numbers the capture task's batches: a connection's reference is taken
  // once per batch.
  uint64_t batchSerial_ = 0;
};

}  // namespace qx::sniffer
