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
// entry and, while a partial message is stored, restarts the connection's
// wait. A wait that passes comes back to the worker as an entry of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/reader/tcp_stream.h"
#include "core/runtime/clock.h"

namespace qx::sniffer {

class tcpConnection;

// Workers of a pool unless told otherwise.
inline constexpr size_t kDefaultAsyncWorkers = 4;
// Entries queued to one worker; the capture waits while its queue is full.
inline constexpr size_t kAsyncWorkerQueue = 1024;
// Entries the capture task keeps back per worker before it hands them over
// (one queue operation and at most one wake-up per batch).
inline constexpr size_t kAsyncStageEntries = 256;
// A worker that never runs out of entries still calls the idle hook this
// often, so that what its handlers kept back does not wait for long.
inline constexpr std::chrono::milliseconds kAsyncIdleEvery{100};

struct AsyncWorkersOptions {
  std::string device;                    // for the fault log line
  size_t workers = kDefaultAsyncWorkers;  // at least 1
  size_t queueCapacity = kAsyncWorkerQueue;
  rt::Clock* clock = nullptr;            // quiet-period waits; none: the real clock
  // After a fault in a connection: removes it from the sniffer's table and
  // LRU list if it is still there (under the sniffers' lock).
  std::function<void(tcpConnection&)> forget;
  // Called on a worker when its queue ran empty, at least every
  // kAsyncIdleEvery while it is busy, and when it ends (the handler
  // factory's Idle).
  std::function<void()> idle;
  // Optional observer, called on the worker after each entry of a
  // connection with the wait that follows (0: none, the next entry only).
  // Lets tests step a manual clock in lockstep with the workers.
  std::function<void(const tcpConnection&, rt::Duration)> onWait;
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
  // (after each read, before the end-of-capture wait); entries are also
  // handed over when a worker's batch is full.
  void Flush();
  // Closes the workers' queues and stops the timer thread. Workers end once
  // they have worked through what was queued; nothing waits for them.
  void Shutdown();
  // Waits (for real) until every worker has ended, after Shutdown: once no
  // connection is active, workers only work through what is left and call
  // the idle hook a last time.
  void Join();

 private:
  friend class tcpConnection;
  struct Item;
  struct State;

  // Capture task: the calls behind tcpConnection's setAsyncMode, enqueue and
  // close; the entries are kept back in the capture task's batch for the
  // connection's worker. False when the pool was shut down.
  bool Adopt(const std::shared_ptr<tcpConnection>& c);
  bool Enqueue(const std::shared_ptr<tcpConnection>& c, PacketPtr p);
  bool Close(const std::shared_ptr<tcpConnection>& c);
  bool stage(size_t worker, Item it);
  void flush(size_t worker);

  std::shared_ptr<State> state_;
  // The capture task's batches, one per worker.
  std::vector<std::vector<Item>> staged_;
};

}  // namespace qx::sniffer
