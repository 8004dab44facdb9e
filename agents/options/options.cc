#include "agents/options/options.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"

namespace qx::options {

bool IsSupervisorChild() {
  const char* v = std::getenv(kSupervisorEnv);
  return v != nullptr && *v != '\0';
}

void LogStdStreams() {
  const char* v = std::getenv(kSupervisorEnv);
  if (v == nullptr || std::strcmp(v, "streams:1") != 0) return;
  constexpr int kSupervisorStdout = 3;
  constexpr int kSupervisorStderr = 4;
  log::WriteStream(log::WARN, kSupervisorStdout, "(stdout)");
  log::WriteStream(log::WARN, kSupervisorStderr, "(stderr)");
}

}  // namespace qx::options
