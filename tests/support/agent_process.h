// Runs the built agent as a child process and collects what it writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qx::testsupport {

enum class User { kAny, kRoot, kNobody };

struct AgentResult {
  int status = -1;
  std::string out, err;
  std::string LastErrLine() const {
    std::string s = err;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    size_t nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
  }
};

// The descriptors the agent starts with. By default standard input reads
// /dev/null, standard output and error go to pipes that AgentChild collects,
// and no other descriptor is open.
struct AgentStdio {
  // A descriptor of the test to give the agent as its standard error instead
  // of the collected pipe (the test keeps its own; AgentResult::err stays
  // empty); -1: collected.
  int err = -1;
  // Further descriptors, as {number in the agent, descriptor of the test}.
  std::vector<std::pair<int, int>> extra;
};

// Runs the agent with exactly `env` (plus PATH), optionally as nobody, with
// standard input from /dev/null; returns when it has ended.
AgentResult RunAgent(const std::vector<std::string>& args, const std::vector<std::string>& env, User user = User::kAny);

// The same, started without waiting: for tests that act on the process while
// it runs (signal it, feed its capture). What it writes is collected as it
// comes; the destructor kills a process still running and waits for it.
class AgentChild {
 public:
  AgentChild(const std::string& binary, const std::vector<std::string>& args, const std::vector<std::string>& env,
             User user = User::kAny, const AgentStdio& stdio = {});
  ~AgentChild();
  AgentChild(const AgentChild&) = delete;
  AgentChild& operator=(const AgentChild&) = delete;

  pid_t pid() const { return pid_; }
  // True once the process has ended and been waited for.
  bool Ended() const;
  // Sends a signal while the process runs (never to a process already
  // waited for); false when it had ended.
  bool Signal(int sig);
  // Waits at most `timeout` for the end; true once it has ended.
  bool WaitEnded(std::chrono::milliseconds timeout);
  // Waits for the end; the result once it has ended.
  AgentResult Wait();
  // Waits at most `timeout` until what the process wrote to standard error
  // so far contains `text`; false when it ended or the time passed first.
  bool WaitErr(const std::string& text, std::chrono::milliseconds timeout);

 private:
  void Collect(int outFd, int errFd);

  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::string errSoFar_;  // standard error as it comes
  AgentResult result_;
  std::thread collector_;
};

// A capture fed through a named pipe: the agent reads it as its capture
// file, and the capture lasts until the test closes the pipe.
class PipedCapture {
 public:
  explicit PipedCapture(std::string path);
  ~PipedCapture() { Close(); }
  PipedCapture(const PipedCapture&) = delete;
  PipedCapture& operator=(const PipedCapture&) = delete;
  const std::string& path() const { return path_; }

  // Opens the writing end once the agent has opened the capture; false when
  // the agent ended first or did not open it within the bound.
  bool Open(AgentChild& agent, std::chrono::milliseconds bound = std::chrono::minutes(1));
  // Writes every byte; false when the agent stopped reading for the whole
  // bound (or has gone).
  bool Write(std::string_view bytes, std::chrono::milliseconds bound = std::chrono::minutes(1));
  // The capture ends.
  void Close();

 private:
  std::string path_;
  int fd_ = -1;
};

// A pipe to give the agent as an output (AgentStdio::err) that the test reads
// only as far as it wants, and can fill so that the agent's next write to it
// blocks, as a terminal or a supervisor that stopped reading would make it.
class StalledPipe {
 public:
  StalledPipe();
  ~StalledPipe();
  StalledPipe(const StalledPipe&) = delete;
  StalledPipe& operator=(const StalledPipe&) = delete;
  int writeEnd() const { return fds_[1]; }
  // Reads what has arrived until `text` is among it or the agent has ended
  // (false then); what was read is kept in Read().
  bool ReadUntil(const std::string& text, AgentChild& agent);
  const std::string& Read() const { return read_; }
  // Fills the pipe to its capacity without blocking the agent's descriptor.
  bool Fill();

 private:
  int fds_[2] = {-1, -1};
  std::string read_;
};

// Whether a thread of the process is in a write(2) to descriptor fd; false
// also when the kernel does not show it (/proc/<pid>/task/*/syscall).
bool BlockedInWrite(pid_t pid, int fd);
// Whether /proc/<pid>/task/*/syscall can be read for the process.
bool CanSeeSyscalls(pid_t pid);

// The same with another build of the agent (AgentE2EBinary).
AgentResult RunAgentBinary(const std::string& binary, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, User user = User::kAny);

}  // namespace qx::testsupport
