// Text profiles of the agent's own tasks, for the profile kinds that have no
// counterpart in a C++ process ("goroutine", "block", "threadcreate"). Each is
// a plain-text report: a header line naming the kind, the time and the
// process, then one block per thread (see the README for what each holds).
#pragma once

#include <string>

namespace qx::prof {

// Whether kind is one of the three task profiles.
bool IsTaskProfile(const std::string& kind);

// The report of that kind, as things are now; empty for another kind.
std::string TaskProfile(const std::string& kind);

}  // namespace qx::prof
