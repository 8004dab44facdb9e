// Go-style select over several queues: waits until one case is ready and
// runs exactly that case's branch. Cases are tried starting at a rotating
// position so that a busy queue cannot starve the others.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/runtime/chan.h"

namespace qx::rt {

class Select {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Receive case: the branch gets the value, or nothing when the queue is closed.
  template <class T>
  Select& recv(Chan<T>& ch, std::function<void(std::optional<T>)> branch) {
    cases_.push_back(Case{&ch, [&ch, branch = std::move(branch)]() -> bool {
                            std::optional<T> v;
                            RecvStatus st = ch.try_recv(v);
                            if (st == RecvStatus::kEmpty) return false;
                            branch(std::move(v));
                            return true;
                          }});
    return *this;
  }
  template <class T>
  Select& recv(const ChanPtr<T>& ch, std::function<void(std::optional<T>)> branch) {
    return recv(*ch, std::move(branch));
  }

  // Send case: ready when the value fits (on a rendezvous queue: while a
  // receiver is blocked in recv); a closed queue makes the case ready with
  // ok=false.
  template <class T>
  Select& send(Chan<T>& ch, T value, std::function<void(bool ok)> branch) {
    auto v = std::make_shared<T>(std::move(value));
    cases_.push_back(Case{&ch, [&ch, v, branch = std::move(branch)]() -> bool {
                            if (ch.try_send(*v)) {
                              branch(true);
                              return true;
                            }
                            if (ch.closed()) {
                              branch(false);
                              return true;
                            }
                            return false;
                          }});
    return *this;
  }

  // Real-time deadline; the branch runs when it passes first.
  Select& deadline(SteadyTime t, std::function<void()> branch) {
    deadline_ = t;
    on_deadline_ = std::move(branch);
    return *this;
  }
  template <class Rep, class Period>
  Select& timeout(std::chrono::duration<Rep, Period> d, std::function<void()> branch) {
    return deadline(std::chrono::steady_clock::now() + d, std::move(branch));
  }
  // Runs when no case is ready right away (Go's default branch).
  Select& otherwise(std::function<void()> branch) {
    default_ = std::move(branch);
    return *this;
  }

  // Runs one branch; returns its index in the order the cases were added,
  // -1 for the deadline or default branch.
  int wait();

 private:
  struct Case {
    Selectable* src;
    std::function<bool()> try_run;
  };
  int try_once();

  std::vector<Case> cases_;
  std::optional<SteadyTime> deadline_;
  std::function<void()> on_deadline_;
  std::function<void()> default_;
};

}  // namespace qx::rt
