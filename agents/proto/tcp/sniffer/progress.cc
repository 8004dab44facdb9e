/*
 * Keeps a process-wide board of the live Slots under one mutex. Each Slot adds itself when
 * constructed and removes itself when destroyed, so Slowest, which holds the same mutex while it
 * scans, reads only slots that still exist. Handled stores the time before it lowers the pending
 * count with release ordering, which pairs with Slowest's acquire load.
 */
#include "agents/proto/tcp/sniffer/progress.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qx::sniffer::progress {
namespace {

struct Board {
  std::mutex mu;
  std::vector<Slot*> slots;
};

Board& board() {
  static auto* b = new Board();  // never destroyed: tasks may end during the process's exit
  return *b;
}

int64_t nanos(CaptureTime t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

}  // namespace

Slot::Slot() {
  std::lock_guard<std::mutex> lk(board().mu);
  board().slots.push_back(this);
}

Slot::~Slot() {
  std::lock_guard<std::mutex> lk(board().mu);
  auto& s = board().slots;
  s.erase(std::remove(s.begin(), s.end(), this), s.end());
}

void Slot::Handled(int64_t n, CaptureTime t) {
  if (!IsZeroTime(t)) {
    const int64_t v = nanos(t);
    // reached_ only moves forward: a segment captured earlier than one already handled leaves it
    // unchanged.
    if (v > reached_.load(std::memory_order_relaxed)) reached_.store(v, std::memory_order_relaxed);
  }
  // The time first: a reader that sees the count drop sees the time too.
  pending_.fetch_sub(n, std::memory_order_release);
}

CaptureTime Slowest() {
  Board& b = board();
  std::lock_guard<std::mutex> lk(b.mu);
  int64_t slowestBusy = INT64_MAX, fastest = 0;
  for (const Slot* s : b.slots) {
    const int64_t pending = s->pending_.load(std::memory_order_acquire);
    const int64_t r = s->reached_.load(std::memory_order_relaxed);
    fastest = std::max(fastest, r);
    if (pending > 0) slowestBusy = std::min(slowestBusy, r);
  }
  // Busy slots at 5 s and 8 s and an idle one at 9 s give 5 s; with none busy, 9 s.
  const int64_t n = slowestBusy != INT64_MAX ? slowestBusy : fastest;
  if (n == 0) return kZeroTime;
  return CaptureTime(std::chrono::nanoseconds(n));
}

}  // namespace qx::sniffer::progress
