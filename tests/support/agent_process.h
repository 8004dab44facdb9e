// Runs the built agent as a child process and collects what it writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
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

// Runs the agent with exactly `env` (plus PATH), optionally as nobody, with
// standard input from /dev/null; returns when it has ended.
AgentResult RunAgent(const std::vector<std::string>& args, const std::vector<std::string>& env, User user = User::kAny);

// The same, started without waiting: for tests that act on the process while
// it runs (signal it, feed its capture). What it writes is collected as it
// comes; the destructor kills a process still running and waits for it.
class AgentChild {
 public:
  AgentChild(const std::string& binary, const std::vector<std::string>& args, const std::vector<std::string>& env,
             User user = User::kAny);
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

// The same with another build of the agent (AgentE2EBinary).
AgentResult RunAgentBinary(const std::string& binary, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, User user = User::kAny);

}  // namespace qx::testsupport
