// Values that one task keeps back and hands on together: one queue operation
// (one lock, at most one wake-up of the reader) per batch instead of per
// value. The owner decides when a batch leaves: Put says when `limit` values
// wait, and the owner also hands on whatever waits at the points its reader
// relies on (before it idles, at the end of its own batch of work). Not safe
// for several tasks at once: each task has its own.
#pragma once

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "core/runtime/chan.h"

namespace qx::rt {

template <class T>
class Stage {
 public:
  // No limit: the owner hands the batch on at its own points only.
  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

  explicit Stage(size_t limit = kNoLimit) : limit_(limit) {}

  // Keeps v back; true once `limit` values wait (hand them on now).
  bool Put(T v) {
    items_.push_back(std::move(v));
    return items_.size() >= limit_;
  }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  // Room for n values, so that a batch up to n long does not grow the stage.
  void Reserve(size_t n) {
    if (items_.capacity() < n) items_.reserve(n);
  }

  // Hands what waits to deliver(std::vector<T>&), which answers how many it
  // took and leaves the vector empty (Chan::send_many, a sink's Deliver);
  // answers how many were lost (values it did not take). The stage keeps its
  // memory for the next batch.
  template <class Deliver>
  size_t HandOn(Deliver&& deliver) {
    if (items_.empty()) return 0;
    const size_t n = items_.size();
    const size_t taken = deliver(items_);
    items_.clear();
    return n - taken;
  }
  // HandOn to a queue, waiting while it is full; the values it cannot take
  // any more (it closed) are lost.
  size_t SendTo(Chan<T>& ch) {
    return HandOn([&ch](std::vector<T>& batch) { return ch.send_many(batch); });
  }

 private:
  size_t limit_;
  std::vector<T> items_;
};

}  // namespace qx::rt
