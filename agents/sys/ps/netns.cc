#include "agents/sys/ps/netns.h"

namespace qx::ps {

NetNsRelease& NetNsRelease::operator=(NetNsRelease&& o) noexcept {
  if (this != &o) {
    (*this)();
    entered_ = o.entered_;
    o.entered_ = false;
  }
  return *this;
}

void NetNsRelease::operator()() { entered_ = false; }

// No namespace can be joined yet: every thread stays where it is.
NetNsRelease SetDefaultNetNamespace() { return NetNsRelease(false); }

}  // namespace qx::ps
