// How far in capture time the tasks that run connection handlers have got.
// With handlers on several tasks (the asynchronous capture modes, and a live
// capture in lanes) one task may run far behind another, so "now" in capture
// time, for anything that must wait for another connection's handler, is the
// least time that a task with segments still to handle has reached.
#pragma once

#include <atomic>
#include <cstdint>

#include "agents/proto/tcp/sniffer/reader/tcp_reader.h"

namespace qx::sniffer::progress {

// One task's progress: the capture time of the last segment it handled and
// the segments handed to it that it has not handled yet.
class Slot {
 public:
  // On the board from here to its destruction.
  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  // Segments were handed to the task (by the capture task).
  void Queued(int64_t n) { pending_.fetch_add(n, std::memory_order_relaxed); }
  // The task handled segments, the last of them captured at t.
  void Handled(int64_t n, CaptureTime t);

 private:
  friend CaptureTime Slowest();
  std::atomic<int64_t> reached_{0};  // nanoseconds since the epoch, 0: none yet
  std::atomic<int64_t> pending_{0};
};

// The least capture time reached by a task that still has segments to
// handle; when none has, the greatest reached by any. kZeroTime before any.
CaptureTime Slowest();

}  // namespace qx::sniffer::progress
