#include "agents/options/options.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "log/log.h"

namespace qx::options {

bool IsSupervisorChild() {
  const char* v = std::getenv(kSupervisorEnv);
  return v != nullptr && *v != '\0';
}

namespace {

constexpr int kSupervisorStdout = 3;
constexpr int kSupervisorStderr = 4;

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Whether descriptors 3 and 4 were open at program entry; unknown until
// CheckStdStreams runs. Written once on the main thread before any task starts.
std::optional<bool> g_open_at_entry[2];

void CopyStream(int fd, const char* prefix) {
  std::optional<bool>& at_entry = g_open_at_entry[fd - kSupervisorStdout];
  if (!(at_entry ? *at_entry : IsOpen(fd))) {
    log::Warnf("%s=streams:1 but descriptor %d was not open at start; %s is not copied", kSupervisorEnv, fd, prefix);
    return;
  }
  log::WriteStream(log::WARN, fd, prefix);
}

}  // namespace

void CheckStdStreams() {
  g_open_at_entry[0] = IsOpen(kSupervisorStdout);
  g_open_at_entry[1] = IsOpen(kSupervisorStderr);
}

void LogStdStreams() {
  const char* v = std::getenv(kSupervisorEnv);
  if (v == nullptr || std::strcmp(v, "streams:1") != 0) return;
  CopyStream(kSupervisorStdout, "(stdout)");
  CopyStream(kSupervisorStderr, "(stderr)");
}

}  // namespace qx::options
