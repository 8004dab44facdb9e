// Plain tasks (threads) and a wait group, as Go's goroutines and sync.WaitGroup.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace qx::rt {

// Starts fn on a new detached thread named `name` (first 15 bytes, visible in
// /proc/self/task/*/comm). A fault that escapes fn is a crash of the process,
// as an unrecovered panic is in Go: its message and stack go to standard
// error and the process exits with status 2.
void Go(const std::string& name, std::function<void()> fn);

// Names the calling thread (first 15 bytes).
void SetThreadName(const std::string& name);

class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace qx::rt
