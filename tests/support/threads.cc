#include "tests/support/threads.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace qx::testsupport {

int ThreadsNamed(std::string_view name) {
  const std::string_view want = name.substr(0, 15);
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    // A thread that ended meanwhile has no comm left to read.
    if (std::getline(in, comm) && comm == want) ++n;
  }
  return n;
}

}  // namespace qx::testsupport
