// The resident memory of this process, for tests that show that a size
// costs memory only as it is used.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace qx::testsupport {

// Bytes of this process's memory that are resident now (/proc/self/statm).
inline size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace qx::testsupport
