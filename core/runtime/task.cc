#include "core/runtime/task.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "core/runtime/exit.h"
#include "core/runtime/fault.h"

namespace qx::rt {

void SetThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void Go(const std::string& name, std::function<void()> fn) {
  std::thread([name, fn = std::move(fn)]() mutable {
    SetThreadName(name);
    try {
      fn();
    } catch (const Fault& f) {
      std::string msg = "panic: " + std::string(f.what()) + "\n\ntask " + name + ":\n" + f.stack();
      (void)!write(2, msg.data(), msg.size());
      Exit(2);
    } catch (...) {
      std::string msg = "panic: " + Describe(std::current_exception()) + "\n\ntask " + name + "\n";
      (void)!write(2, msg.data(), msg.size());
      Exit(2);
    }
  }).detach();
}

void WaitGroup::add(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  count_ += n;
  if (count_ < 0) throw Fault("sync: negative WaitGroup counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::done() { add(-1); }

void WaitGroup::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

}  // namespace qx::rt
