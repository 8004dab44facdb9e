#include "agents/options/supervisor_options.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "log/log.h"

namespace qx::options {

bool IsSupervisorChild() {
  const char* v = std::getenv(kSupervisorEnv);
  return v != nullptr && *v != '\0';
}

namespace {

constexpr int kSupervisorStdout = 3;
constexpr int kSupervisorStderr = 4;

// A bare system call: CheckStdStreams may run before the C++ runtime, the
// sanitizers and every library have initialised.
bool IsOpen(int fd) { return ::syscall(SYS_fcntl, fd, F_GETFD) != -1; }

// Whether descriptors 3 and 4 were open at program entry: -1 unknown (until
// CheckStdStreams runs), 0 closed, 1 open. Plain integers, constant
// initialised, so that a check made before the program's initialisers holds.
int g_open_at_entry[2] = {-1, -1};

void CopyStream(int fd, const char* prefix) {
  const int at_entry = g_open_at_entry[fd - kSupervisorStdout];
  if (!(at_entry >= 0 ? at_entry == 1 : IsOpen(fd))) {
    log::Warnf("%s=streams:1 but descriptor %d was not open at start; %s is not copied", kSupervisorEnv, fd, prefix);
    return;
  }
  log::WriteStream(log::WARN, fd, prefix);
}

}  // namespace

__attribute__((no_sanitize("address", "undefined"))) void CheckStdStreams() {
  g_open_at_entry[0] = IsOpen(kSupervisorStdout) ? 1 : 0;
  g_open_at_entry[1] = IsOpen(kSupervisorStderr) ? 1 : 0;
}

void LogStdStreams() {
  const char* v = std::getenv(kSupervisorEnv);
  if (v == nullptr || std::strcmp(v, "streams:1") != 0) return;
  CopyStream(kSupervisorStdout, "(stdout)");
  CopyStream(kSupervisorStderr, "(stderr)");
}

}  // namespace qx::options
