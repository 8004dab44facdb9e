/*
 * Builds the three plain-text task profiles from /proc/self/task. ListThreads reads each thread's
 * name, state, wait channel and context-switch counts, and joins them by tid with
 * rt::RunningTasks. The goroutine and block profiles hand the chosen tids to TakeStacks, which
 * interrupts the threads one at a time, and then print each thread's header followed by its
 * symbolised frames or "(stack not taken)". The threadcreate profile takes no stacks: it combines
 * start counts per name, the running tasks and the threads that run no task. TaskProfile reads the
 * wall clock once and passes it down, so every age in one report is measured from the same
 * instant.
 */
#include "agents/prof/tasks_profile.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "agents/prof/stacks.h"
#include "core/gofmt/gofmt.h"
#include "core/os/os.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"
#include "core/timefmt/timefmt.h"

namespace qx::prof {

namespace {

// One thread of the process as /proc shows it, with the task Go started on it.
struct Thread {
  pid_t tid = 0;
  std::string comm;
  // Stays '?' when stat could not be read or parsed; StateName then gives "unknown".
  char state = '?';
  std::string wchan;
  uint64_t voluntary = 0;    // times it gave up the processor to wait
  uint64_t involuntary = 0;  // times it was preempted
  // Empty for threads that no running task reports as its own.
  std::optional<rt::TaskInfo> task;
};

// A file of /proc/self/task/<tid>/, or "" when it cannot be read (the
// thread has ended); the few that are read are a few KiB at most.
std::string ReadSmallFile(const std::string& path) {
  // The 64 KiB cap bounds the read. Any failure becomes "", so a thread that ends mid-listing
  // keeps its default fields instead of being dropped.
  rt::Result<std::string> text = os::ReadFile(path, 64 * 1024);
  return text ? std::move(*text) : std::string();
}

std::string TrimNewline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

const char* StateName(char s) {
  switch (s) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing stop";
    case 'Z':
      return "zombie";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      return "unknown";
  }
}

// Only sleeping, uninterruptible-sleep and idle threads count as waiting for the block profile;
// running, stopped and zombie threads are left out.
bool Waiting(char s) { return s == 'S' || s == 'D' || s == 'I'; }

std::vector<Thread> ListThreads() {
  std::map<pid_t, rt::TaskInfo> tasks;
  // Keyed by tid. If two running tasks report the same tid, the later one in the list wins.
  for (rt::TaskInfo& t : rt::RunningTasks()) tasks[t.tid] = std::move(t);

  std::vector<Thread> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    // Skips "." and ".." and any name that is not wholly a positive decimal number: for "." strtol
    // consumes nothing, so end equals d_name.
    if (end == e->d_name || *end != '\0' || tid <= 0) continue;
    Thread t;
    t.tid = static_cast<pid_t>(tid);
    const std::string dir = "/proc/self/task/" + std::string(e->d_name) + "/";
    t.comm = TrimNewline(ReadSmallFile(dir + "comm"));
    // The state follows the name in parentheses, which may itself hold ')'.
    const std::string stat = ReadSmallFile(dir + "stat");
    const size_t close = stat.rfind(')');
    // rfind finds the last ')', so a name holding ')' cannot shift the field. For example, in "12
    // (a) b) S 1" the state is two characters after the final ')', giving 'S'. The size check
    // guards against a short or empty read.
    if (close != std::string::npos && close + 2 < stat.size()) t.state = stat[close + 2];
    t.wchan = TrimNewline(ReadSmallFile(dir + "wchan"));
    // The kernel shows "0" when the thread is not waiting in a kernel function; clearing it keeps
    // ", wchan" out of the header.
    if (t.wchan == "0") t.wchan.clear();
    std::istringstream status(ReadSmallFile(dir + "status"));
    for (std::string line; std::getline(status, line);) {
      // 24 and 27 are the lengths of the two prefixes, and strtoull skips the spaces after the
      // colon. The prefix test at position 0 keeps "nonvoluntary_..." lines from matching the
      // first key.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntary = std::strtoull(line.c_str() + 24, nullptr, 10);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        t.involuntary = std::strtoull(line.c_str() + 27, nullptr, 10);
      }
    }
    if (auto it = tasks.find(t.tid); it != tasks.end()) t.task = it->second;
    out.push_back(std::move(t));
  }
  closedir(d);
  // readdir order is unspecified; sorting by tid fixes the report order and the order TakeStacks
  // asks the threads in.
  std::sort(out.begin(), out.end(), [](const Thread& a, const Thread& b) { return a.tid < b.tid; });
  return out;
}

std::string TimeText(rt::WallTime t) {
  return timefmt::Format(t, timefmt::kRFC3339UTC, timefmt::Zone::kUTC);
}

std::string Seconds(rt::Duration d) {
  // Truncates to whole seconds before converting to nanoseconds, so 90.7 s is passed as
  // 90000000000.
  return gofmt::DurationString(std::chrono::duration_cast<std::chrono::seconds>(d).count() * 1000000000LL);
}

std::string TaskText(const rt::TaskInfo& t, rt::WallTime now) {
  return gofmt::Sprintf("task %q #%d started by %q at %s (running %s)", t.name, t.id, t.parent, TimeText(t.started),
                        Seconds(now - t.started));
}

std::string ThreadHeader(const Thread& t, rt::WallTime now) {
  std::string s = gofmt::Sprintf("thread %d %q", t.tid, t.comm);
  if (t.task) s += ", " + TaskText(*t.task, now);
  s += gofmt::Sprintf(", state %c (%s)", t.state, StateName(t.state));
  if (!t.wchan.empty()) s += ", wchan " + t.wchan;
  return s;
}

void AppendStack(std::string& out, const Stack& st) {
  if (!st.taken) {
    out += "  (stack not taken)\n";
    return;
  }
  for (const std::string& line : SymboliseFrames(st.frames)) out += "  " + line + "\n";
}

std::string Header(const std::string& title, rt::WallTime now) {
  return title + "\n" + gofmt::Sprintf("time %s, process %d\n", TimeText(now), ::getpid());
}

// Every thread with its state and its stack.
std::string GoroutineProfile(rt::WallTime now) {
  const std::vector<Thread> threads = ListThreads();
  std::vector<pid_t> tids;
  size_t tasks = 0;
  for (const Thread& t : threads) {
    tids.push_back(t.tid);
    tasks += t.task ? 1 : 0;
  }
  // TakeStacks fills an entry for every tid it is given, including those past its time or thread
  // limits, so stacks.at below finds each one.
  const auto stacks = TakeStacks(tids);
  std::string out =
      Header(gofmt::Sprintf("goroutine profile: %d threads, %d of them agent tasks", threads.size(), tasks), now);
  for (const Thread& t : threads) {
    out += "\n" + ThreadHeader(t, now) + "\n";
    AppendStack(out, stacks.at(t.tid));
  }
  return out;
}

// The threads that wait, most often waiting first, with how often each
// waited since it started and where it waits now.
std::string BlockProfile(rt::WallTime now) {
  std::vector<Thread> threads = ListThreads();
  const size_t all = threads.size();
  // Filtered before TakeStacks, so only waiting threads are interrupted.
  std::erase_if(threads, [](const Thread& t) { return !Waiting(t.state); });
  std::stable_sort(threads.begin(), threads.end(),
                   [](const Thread& a, const Thread& b) { return a.voluntary > b.voluntary; });
  std::vector<pid_t> tids;
  for (const Thread& t : threads) tids.push_back(t.tid);
  const auto stacks = TakeStacks(tids);
  std::string out = Header(gofmt::Sprintf("block profile: %d of %d threads waiting", threads.size(), all), now);
  for (const Thread& t : threads) {
    out += "\n" + ThreadHeader(t, now) + gofmt::Sprintf(", waits %d, preempted %d\n", t.voluntary, t.involuntary);
    AppendStack(out, stacks.at(t.tid));
  }
  return out;
}

// How many tasks were started under each name, which run now and which
// thread started each.
std::string ThreadcreateProfile(rt::WallTime now) {
  const std::map<std::string, uint64_t> started = rt::TasksStartedByName();
  const std::vector<rt::TaskInfo> running = rt::RunningTasks();
  const std::vector<Thread> threads = ListThreads();
  uint64_t total = 0;
  for (const auto& [name, n] : started) total += n;
  std::string out = Header(gofmt::Sprintf("threadcreate profile: %d tasks started, %d running, %d threads", total,
                                          running.size(), threads.size()),
                           now);
  out += "\nstarted, by name:\n";
  std::vector<std::pair<std::string, uint64_t>> by_count(started.begin(), started.end());
  // Highest count first; ties keep the map's name order.
  std::stable_sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [name, n] : by_count) out += gofmt::Sprintf("  %8d %q\n", n, name);
  out += "\nrunning tasks:\n";
  for (const rt::TaskInfo& t : running) out += gofmt::Sprintf("  thread %d ", t.tid) + TaskText(t, now) + "\n";
  out += "\nother threads:\n";
  for (const Thread& t : threads) {
    // Threads with a task were already listed under running tasks.
    if (!t.task) out += gofmt::Sprintf("  thread %d %q\n", t.tid, t.comm);
  }
  return out;
}

}  // namespace

bool IsTaskProfile(const std::string& kind) { return kind == "goroutine" || kind == "block" || kind == "threadcreate"; }

std::string TaskProfile(const std::string& kind) {
  // Task start times come from the real clock; so does the report's.
  const rt::WallTime now = std::chrono::system_clock::now();
  if (kind == "goroutine") return GoroutineProfile(now);
  if (kind == "block") return BlockProfile(now);
  if (kind == "threadcreate") return ThreadcreateProfile(now);
  return "";
}

}  // namespace qx::prof
