/*
 * Starts detached named threads that list themselves in a process-wide registry while their
 * function runs. An exception escaping that function becomes a message on standard error and exit
 * status 2. Go reads the starter's thread name before the new thread exists. The new thread then
 * names itself, and a Registration takes the next id, counts the name and lists the task until its
 * destructor erases it. WaitGroup is a mutex-guarded counter with a condition variable.
 */
#include "core/runtime/task.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "core/runtime/exit.h"
#include "core/runtime/fault.h"

namespace qx::rt {

namespace {

// Distinct names counted by TasksStartedByName; later names count under "(other)".
constexpr size_t kMaxCountedNames = 1000;

// The task registry: what Go started and what still runs.
struct Registry {
  std::mutex mu;
  uint64_t next_id = 1;
  std::map<uint64_t, TaskInfo> running;
  std::map<std::string, uint64_t> started;
};

Registry& Tasks() {
  static auto* r = new Registry();  // never destroyed: detached tasks may outlive main
  return *r;
}

std::string CurrentThreadName() {
  char buf[16] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "";
  return buf;
}

// Lists the calling task while it lives.
class Registration {
 public:
  Registration(const std::string& name, std::string parent) {
    TaskInfo info;
    info.name = name;
    info.parent = std::move(parent);
    // This runs on the new thread itself, so tid is that thread's id, not the starter's.
    info.tid = static_cast<pid_t>(::syscall(SYS_gettid));
    info.started = std::chrono::system_clock::now();
    Registry& r = Tasks();
    std::lock_guard<std::mutex> lk(r.mu);
    id_ = info.id = r.next_id++;
    auto counted = r.started.find(name);
    // A name already counted keeps its own entry after the cap. A new name gets one only while
    // fewer than kMaxCountedNames keys exist; otherwise it counts under "(other)", which then
    // becomes a key itself.
    if (counted != r.started.end()) {
      ++counted->second;
    } else {
      ++r.started[r.started.size() < kMaxCountedNames ? name : "(other)"];
    }
    r.running.emplace(id_, std::move(info));
  }
  ~Registration() {
    Registry& r = Tasks();
    std::lock_guard<std::mutex> lk(r.mu);
    r.running.erase(id_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  uint64_t id_ = 0;
};

}  // namespace

std::vector<TaskInfo> RunningTasks() {
  Registry& r = Tasks();
  std::lock_guard<std::mutex> lk(r.mu);
  std::vector<TaskInfo> out;
  out.reserve(r.running.size());
  for (const auto& [id, info] : r.running) out.push_back(info);
  return out;
}

std::map<std::string, uint64_t> TasksStartedByName() {
  Registry& r = Tasks();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.started;
}

void SetThreadName(const std::string& name) {
  // pthread_setname_np rejects names longer than 15 bytes plus the terminator, so the name is cut
  // first; the call's result is ignored.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void Go(const std::string& name, std::function<void()> fn) {
  std::thread([name, parent = CurrentThreadName(), fn = std::move(fn)]() mutable {
    SetThreadName(name);
    Registration listed(name, std::move(parent));
    try {
      fn();
    } catch (const Fault& f) {
      std::string msg = "panic: " + std::string(f.what()) + "\n\ntask " + name + ":\n" + f.stack();
      ArmExit(2);  // standard error may block
      (void)!write(2, msg.data(), msg.size());
      Exit(2);
    } catch (...) {
      std::string msg = "panic: " + Describe(std::current_exception()) + "\n\ntask " + name + "\n";
      ArmExit(2);
      (void)!write(2, msg.data(), msg.size());
      Exit(2);
    }
  }).detach();
}

void WaitGroup::add(int n) {
  std::lock_guard<std::mutex> lk(mu_);
  count_ += n;
  if (count_ < 0) throw Fault("sync: negative WaitGroup counter");
  // Every wait() is woken once the count is back at zero; a call that leaves it at zero, such as
  // add(0), also notifies.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::done() { add(-1); }

void WaitGroup::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

}  // namespace qx::rt
