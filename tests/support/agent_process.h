// Runs the built agent as a child process and collects what it writes.
#pragma once

#include <string>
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

// The same with another build of the agent (AgentE2EBinary).
AgentResult RunAgentBinary(const std::string& binary, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, User user = User::kAny);

}  // namespace qx::testsupport
