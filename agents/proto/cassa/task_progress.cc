/*
 * Tracks, for each thread that reports progress, the latest capture time it has handled and
 * whether it is idle. Each thread's slot joins a process-wide board on first use and leaves it at
 * thread exit. Advance and Idle write only the caller's slot; Slowest reads every slot under the
 * board's mutex.
 */
#include "agents/proto/cassa/task_progress.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace qx::cassa::progress {
namespace {

// Only ever rises; 0 means no timed frame handled yet, and Slowest skips such slots.
struct Slot {
  std::atomic<int64_t> reached{0};  // nanoseconds since the epoch
  std::atomic<bool> idle{true};
};

struct Board {
  std::mutex mu;
  std::vector<Slot*> slots;
};

Board& board() {
  static auto* b = new Board();  // never destroyed: tasks may end during the process's exit
  return *b;
}

// The calling task's slot, on the board from its first use to the task's end.
struct Mine {
  Slot slot;
  Mine() {
    std::lock_guard<std::mutex> lk(board().mu);
    board().slots.push_back(&slot);
  }
  ~Mine() {
    std::lock_guard<std::mutex> lk(board().mu);
    auto& s = board().slots;
    // Leaving the board at thread exit keeps Slowest from reading a destroyed slot.
    s.erase(std::remove(s.begin(), s.end(), &slot), s.end());
  }
};

Slot& mine() {
  thread_local Mine m;
  return m.slot;
}

int64_t nanos(sniffer::CaptureTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Advance(sniffer::CaptureTime t) {
  if (sniffer::IsZeroTime(t)) return;
  Slot& s = mine();
  const int64_t n = nanos(t);
  // Only the owning thread writes, so the separate load and store cannot race; an older frame
  // never moves it back.
  if (n > s.reached.load(std::memory_order_relaxed)) s.reached.store(n, std::memory_order_relaxed);
  if (s.idle.load(std::memory_order_relaxed)) s.idle.store(false, std::memory_order_relaxed);
}

void Idle() { mine().idle.store(true, std::memory_order_relaxed); }

sniffer::CaptureTime Slowest() {
  Board& b = board();
  std::lock_guard<std::mutex> lk(b.mu);
  int64_t slowestWorking = INT64_MAX, fastest = 0;
  for (const Slot* s : b.slots) {
    const int64_t r = s->reached.load(std::memory_order_relaxed);
    if (r == 0) continue;
    fastest = std::max(fastest, r);
    if (!s->idle.load(std::memory_order_relaxed)) slowestWorking = std::min(slowestWorking, r);
  }
  // Example: reached 5 (working), 9 (idle), 7 (working) gives 5; if all are idle, 5 and 9 give 9.
  const int64_t n = slowestWorking != INT64_MAX ? slowestWorking : fastest;
  if (n == 0) return sniffer::kZeroTime;
  return sniffer::CaptureTime(std::chrono::nanoseconds(n));
}

}  // namespace qx::cassa::progress
