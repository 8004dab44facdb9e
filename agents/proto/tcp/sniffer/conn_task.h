// A connection as the task that runs it sees it: what a connection worker
// (async_workers.h) calls, without knowing the reassembly behind it
// (tcp_connection.h implements it). What the connection holds, the held
// budget sees through its other side (HeldHolder, held_budget.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/tcp/sniffer/tcp_stream.h"
#include "core/runtime/clock.h"

namespace qx::sniffer {

class HandlerTask;

// Result of an offer of one direction's stored data.
enum class partialSendStatus : uint8_t {
  fail = 0,     // nothing consumed, nothing dropped
  sent = 1,     // some stored segments are gone, some remain
  cleared = 2,  // the direction is empty
};

// Values of tcpConnection::syncStatus: with the capture task, with a
// worker, closing (the end marker is on its way, or a fault ended the task;
// markClosing), closed (markClosed).
inline constexpr uint32_t kSyncStatusSync = 0;
inline constexpr uint32_t kSyncStatusAsync = 1;
inline constexpr uint32_t kSyncStatusClosing = 2;
inline constexpr uint32_t kSyncStatusClosed = 3;

// The state a pool of connection workers keeps for a connection in the
// asynchronous modes; the connection carries it and never reads it.
struct AsyncWait {
  // The worker, set once when the connection is adopted.
  size_t worker = 0;
  // The capture task's batch that holds a reference to the connection.
  uint64_t keptIn = 0;
  // The quiet-period state; touched only by the worker.
  rt::Duration wait{0};  // 0: no wait, the next entry only
  bool newStuff = false;
  bool inRequest = false;
  bool ended = false;
  bool timing = false;   // a wait was started and not cancelled since
  bool touched = false;  // an entry of the worker's current batch was handled
  // The wait's deadline; guarded by the pool's timer lock.
  uint64_t timerGen = 0;
  std::optional<rt::WallTime> timerDue;     // when the current wait passes
  std::optional<rt::WallTime> timerQueued;  // the deadline of its live timer-heap entry
};

class ConnTask {
 public:
  // The pool's state of the connection (asynchronous modes).
  AsyncWait async;

  // A reference that keeps the connection alive, and one that does not.
  virtual std::shared_ptr<ConnTask> taskRef() = 0;
  virtual std::weak_ptr<ConnTask> weakTaskRef() = 0;
  // The connection joined the calling task: it takes over what the
  // connection holds (and drops it, when that was asked meanwhile), and its
  // handler gets the task's state (task; nullptr: it keeps the one it has).
  virtual void adopted(HandlerTask* task) = 0;
  // One segment; answers whether its direction stays pending.
  virtual bool pushPacket(const pkt::TcpPacket& p) = 0;
  virtual bool pushPacket(PacketPtr p) = 0;
  // Offers one direction's stored data; force drops what the handler cannot consume.
  virtual partialSendStatus sendPartialPayload(bool isRequest, bool force) = 0;
  // Drops what it holds when another task asked for it and the connection is
  // still the calling task's; answers whether it did.
  virtual bool dropAsked() = 0;
  // Whether both directions are empty.
  virtual bool storesNothing() const = 0;
  // The connection's task ends: it flushes, clears and releases the
  // handler, swallowing the handler's faults.
  virtual void endTask() = 0;
  // The connection takes no more segments (a fault ended its task), and
  // its task has ended.
  virtual void markClosing() = 0;
  virtual void markClosed() = 0;

 protected:
  ~ConnTask() = default;
};

}  // namespace qx::sniffer
