#include "agents/sys/sys.h"

#include <unistd.h>

#include "core/os/os.h"

namespace qx::sys {

bool CurrentProcessHasPrivileges(Privilege level) { return level == 0 || ::geteuid() == 0; }

rt::Result<std::string> GetOsRelease() { return GetOsReleaseFrom("/proc/sys/kernel/osrelease"); }

rt::Result<std::string> GetOsReleaseFrom(const std::string& path) {
  // A release text is short; anything past 4 KiB is not one.
  auto content = os::ReadFile(path, 4096);
  if (!content) return content.err();
  if (size_t nl = content->find('\n'); nl != std::string::npos) content->resize(nl);
  return content;
}

}  // namespace qx::sys
