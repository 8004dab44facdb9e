/*
 * Polls the cases from a shared rotating start. When none is ready and there is no default branch,
 * it parks one Waiter on every case's source and re-polls after each wake-up until a case runs or
 * the deadline passes.
 */
#include "core/runtime/select.h"

#include <atomic>

namespace qx::rt {

namespace {
std::atomic<unsigned> g_rotation{0};
}

int Select::try_once() {
  const size_t n = cases_.size();
  if (n == 0) return -1;
  // The counter is shared by every Select in the process. With three cases and the counter at 7,
  // start is 1, so cases are tried in the order 1, 2, 0.
  const size_t start = g_rotation.fetch_add(1, std::memory_order_relaxed) % n;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    if (cases_[i].try_run()) return static_cast<int>(i);
  }
  return -1;
}

int Select::wait() {
  int i = try_once();
  if (i >= 0) return i;
  if (default_) {
    default_();
    return -1;
  }
  Waiter w;
  for (auto& c : cases_) c.src->add_waiter(&w);
  struct Detach {
    std::vector<Case>& cs;
    Waiter* w;
    ~Detach() {
      for (auto& c : cs) c.src->remove_waiter(w);
    }
  } detach{cases_, &w};
  for (;;) {
    // Re-check after registering so that a wake-up between the first try and
    // the registration is not missed.
    i = try_once();
    if (i >= 0) return i;
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      if (on_deadline_) on_deadline_();
      return -1;
    }
    w.wait_until(deadline_ ? &*deadline_ : static_cast<const SteadyTime*>(nullptr));
  }
}

}  // namespace qx::rt
