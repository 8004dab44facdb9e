// The threads of the test process, as the kernel lists them.
#pragma once

#include <string_view>

namespace qx::testsupport {

// How many live threads of this process carry this name (the first 15
// bytes, as /proc/self/task/*/comm shows them).
int ThreadsNamed(std::string_view name);

}  // namespace qx::testsupport
