// Plain tasks (threads) and a wait group, as Go's goroutines and sync.WaitGroup.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qx::rt {

// Starts fn on a new detached thread named `name` (first 15 bytes, visible in
// /proc/self/task/*/comm). A fault that escapes fn is a crash of the process,
// as an unrecovered panic is in Go: its message and stack go to standard
// error and the process exits with status 2.
void Go(const std::string& name, std::function<void()> fn);

// Names the calling thread (first 15 bytes).
void SetThreadName(const std::string& name);

// A task started by Go that has not yet returned, as the task registry keeps
// it (for the run-time profiles that list the agent's own tasks).
struct TaskInfo {
  uint64_t id = 0;     // start order, from 1
  std::string name;    // as given to Go (not cut to 15 bytes)
  std::string parent;  // name of the thread that started it
  pid_t tid = 0;       // its thread id
  std::chrono::system_clock::time_point started;
};

// The running tasks, in start order. A task is listed from just after its
// thread starts until just after its function returns.
std::vector<TaskInfo> RunningTasks();

// How many tasks Go has started under each name since the process began
// (after 1000 distinct names, further names are counted as "(other)").
std::map<std::string, uint64_t> TasksStartedByName();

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
