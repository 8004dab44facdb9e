#include "core/runtime/exit.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/runtime/clock.h"

namespace qx::rt {

namespace {

std::mutex g_mu;  // guards the hooks and the test replacement

std::vector<std::function<void()>>& Hooks() {
  static auto* h = new std::vector<std::function<void()>>();
  return *h;
}

// The test replacement of _exit; null in production.
std::function<void(int)>& TestExit() {
  static auto* f = new std::function<void(int)>();
  return *f;
}

std::atomic<bool> g_exiting{false};
std::atomic<int> g_parked{0};
// Counts the test rounds, so that a guard armed in one never fires in another.
std::atomic<uint64_t> g_round{0};
std::atomic<Clock*> g_guard_clock{nullptr};

[[noreturn]] void Park() {
  g_parked.fetch_add(1);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void AddExitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(g_mu);
  Hooks().push_back(std::move(hook));
}

void SetExitFuncForTest(std::function<void(int)> fn) {
  std::lock_guard<std::mutex> lk(g_mu);
  TestExit() = std::move(fn);
  g_parked = 0;
  g_exiting = false;
  ++g_round;
}

void SetExitGuardClockForTest(Clock* clock) { g_guard_clock = clock; }

void ArmExit(int status) {
  Clock* c = g_guard_clock.load();
  if (c == nullptr) c = &RealClock();
  const uint64_t round = g_round.load();
  c->AfterFunc(kExitGuardDelay, [status, round] {
    // An exit under way ends the process itself.
    if (g_exiting.load() || g_round.load() != round) return;
    // On a thread of its own: Exit never returns, and a test clock runs
    // this on the thread that moves it.
    std::thread([status] { Exit(status); }).detach();
  });
}

int ExitCallsParkedForTest() { return g_parked.load(); }

[[noreturn]] void Exit(int status) {
  if (g_exiting.exchange(true)) Park();
  std::vector<std::function<void()>> hooks;
  std::function<void(int)> test_exit;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    hooks = Hooks();
    test_exit = TestExit();
  }
  // A hook that hangs (a full disk, a stuck socket) must not keep the process alive.
  if (!test_exit) {
    std::thread([status] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      _exit(status);
    }).detach();
  }
  for (auto& h : hooks) {
    try {
      h();
    } catch (...) {
    }
  }
  if (test_exit) {
    test_exit(status);
    // The replacement returns; park this thread as a real exit would.
    Park();
  }
  _exit(status);
}

}  // namespace qx::rt
