#include "core/runtime/exit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qx::rt {

namespace {
std::mutex g_hooks_mu;
std::vector<std::function<void()>>& Hooks() {
  static auto* h = new std::vector<std::function<void()>>();
  return *h;
}
std::atomic<bool> g_exiting{false};
std::function<void(int)>* g_exit_fn = nullptr;
}  // namespace

void AddExitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lk(g_hooks_mu);
  Hooks().push_back(std::move(hook));
}

void SetExitFuncForTest(std::function<void(int)> fn) {
  g_exit_fn = new std::function<void(int)>(std::move(fn));
  g_exiting = false;
}

[[noreturn]] void Exit(int status) {
  if (g_exiting.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // A hook that hangs (a full disk, a stuck socket) must not keep the process alive.
  if (g_exit_fn == nullptr) {
    std::thread([status] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      _exit(status);
    }).detach();
  }
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lk(g_hooks_mu);
    hooks = Hooks();
  }
  for (auto& h : hooks) {
    try {
      h();
    } catch (...) {
    }
  }
  if (g_exit_fn != nullptr) {
    (*g_exit_fn)(status);
    // The test replacement returns; park this thread as a real exit would.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  _exit(status);
}

}  // namespace qx::rt
