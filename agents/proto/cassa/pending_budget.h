// A budget of bytes that the tasks of a process share (the bytes the pending
// requests of all connections hold), taken in chunks: each task keeps what
// it took and has not charged yet as its credit, so that charges and
// releases on several processors do not all change one shared count. A
// charge that does not fit is refused: the budget is a hard bound on what
// is charged, credit included. A task's credit stays below two chunks after
// a release; what it holds is not available to the others.
//
// The held-bytes budget of the sniffer (sniffer/held_budget.h) shares the
// chunked publication but not the rest: it admits what arrives and then
// drops the oldest holders of the whole process, across tasks, which needs
// a list of holders and cross-task asks; this one refuses up front and never
// touches another task's state.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace qx::cassa {

class ChunkedBudget {
 public:
  // limit: the most bytes charged and credited together; chunk: what a
  // task takes beyond a charge when it goes to the shared count.
  ChunkedBudget(size_t limit, size_t chunk) : limit_(limit), chunk_(chunk) {}
  ChunkedBudget(const ChunkedBudget&) = delete;
  ChunkedBudget& operator=(const ChunkedBudget&) = delete;

  // One task's credit: written by its task only, read by Charged.
  class Credit {
   public:
    explicit Credit(ChunkedBudget& budget);
    // The task ends: its credit goes back to the budget (what it charged
    // stays charged until it is given back, by whichever task).
    ~Credit();
    Credit(const Credit&) = delete;
    Credit& operator=(const Credit&) = delete;

    // Whether `charge` more bytes fit now.
    bool Fits(size_t charge) const;
    // Charges `charge` bytes; false (and nothing charged) when they do not fit.
    bool Take(size_t charge) {
      const size_t have = credit();
      if (have < charge) return takeShared(charge);
      set(have - charge);
      return true;
    }
    // Gives `bytes` charged earlier back; credit beyond two chunks goes back
    // to the budget.
    void Give(size_t bytes) {
      const size_t have = credit() + bytes;
      if (have > 2 * budget_.chunk_) {
        giveShared(have);
        return;
      }
      set(have);
    }
    // What the task took and has not charged.
    size_t credit() const { return bytes_.load(std::memory_order_relaxed); }

   private:
    void set(size_t n) { bytes_.store(n, std::memory_order_relaxed); }
    // Take and Give beyond the task's own credit.
    bool takeShared(size_t charge);
    void giveShared(size_t have);
    ChunkedBudget& budget_;
    std::atomic<size_t> bytes_{0};
  };

  // Bytes charged and not given back, all tasks together (credit not counted).
  size_t Charged() const;
  size_t limit() const { return limit_; }
  size_t chunk() const { return chunk_; }

 private:
  const size_t limit_;
  const size_t chunk_;
  std::atomic<size_t> taken_{0};  // charged, plus the tasks' credit
  mutable std::mutex mu_;         // guards credits_
  std::vector<const Credit*> credits_;
};

}  // namespace qx::cassa
