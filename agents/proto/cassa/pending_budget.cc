/*
 * Holds the out-of-line paths of the chunked budget. Each Credit registers itself under the mutex
 * so that Charged can sum all credits. On destruction it unregisters and returns its unspent
 * credit to the shared count. The inline Take and Give touch only the task's own atomic; they fall
 * back to takeShared and giveShared, which move whole amounts in and out of taken_ with relaxed
 * atomics.
 */
#include "agents/proto/cassa/pending_budget.h"

#include <algorithm>

namespace qx::cassa {

ChunkedBudget::Credit::Credit(ChunkedBudget& budget) : budget_(budget) {
  std::lock_guard<std::mutex> lk(budget_.mu_);
  budget_.credits_.push_back(this);
}

ChunkedBudget::Credit::~Credit() {
  std::lock_guard<std::mutex> lk(budget_.mu_);
  auto& v = budget_.credits_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
  // Only the unspent credit leaves taken_; bytes this task charged stay counted.
  budget_.taken_.fetch_sub(credit(), std::memory_order_relaxed);
}

bool ChunkedBudget::Credit::Fits(size_t charge) const {
  const size_t have = credit();
  // The have >= charge test comes first, so charge - have cannot wrap around. For example, with
  // have 100, charge 300, taken 900 and limit 1000, the sum 900+200 exceeds 1000, so the charge
  // does not fit.
  return have >= charge || budget_.taken_.load(std::memory_order_relaxed) + (charge - have) <= budget_.limit_;
}

bool ChunkedBudget::Credit::takeShared(size_t charge) {
  const size_t have = credit();
  const size_t need = charge - have;
  const size_t limit = budget_.limit_;
  const size_t chunk = budget_.chunk_;
  size_t taken = budget_.taken_.load(std::memory_order_relaxed);
  for (;;) {
    if (taken + need > limit) return false;
    // A chunk more when it fits, so that the next charges need not come here.
    const size_t take = taken + need + chunk <= limit ? need + chunk : need;
    // On failure, including spurious failure, taken is reloaded and the limit is checked again.
    if (budget_.taken_.compare_exchange_weak(taken, taken + take, std::memory_order_relaxed)) {
      set(have + take - charge);
      return true;
    }
  }
}

void ChunkedBudget::Credit::giveShared(size_t have) {
  const size_t chunk = budget_.chunk_;
  // Called only when have exceeds two chunks, so one chunk stays as credit. For example, with
  // chunk 64 and have 200, 136 is returned.
  budget_.taken_.fetch_sub(have - chunk, std::memory_order_relaxed);
  set(chunk);
}

size_t ChunkedBudget::Charged() const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t held = 0;
  for (const Credit* c : credits_) held += c->credit();
  const size_t taken = taken_.load(std::memory_order_relaxed);
  // Credits are written without the lock and taken_ changes concurrently, so the sum and taken_
  // need not agree; the clamp keeps the result from wrapping below zero.
  return taken > held ? taken - held : 0;
}

}  // namespace qx::cassa
