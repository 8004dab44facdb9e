// Network namespace of a containerised server. When the binding names a
// container, start-up joins the network namespace of the one server process
// that listens on the bindings. Only the operations that need that namespace
// (listing devices and addresses, opening capture handles) enter it, each on
// its own thread and only for as long as they need it; every other thread
// stays in the agent's own namespace, so the sockets to the API, the
// aggregator and the companion agent never open inside the container.
#pragma once

namespace qx::ps {

// Ends the calling thread's stay in the server's namespace. Call it (or let
// it go out of scope) on the thread that called SetDefaultNetNamespace.
// Releasing twice, or releasing a value that entered nothing, does nothing.
// A socket or capture handle opened while the thread was inside keeps
// working in the server's namespace after the release.
class NetNsRelease {
 public:
  NetNsRelease() = default;
  NetNsRelease(const NetNsRelease&) = delete;
  NetNsRelease& operator=(const NetNsRelease&) = delete;
  NetNsRelease(NetNsRelease&& o) noexcept : entered_(o.entered_) { o.entered_ = false; }
  NetNsRelease& operator=(NetNsRelease&& o) noexcept;
  ~NetNsRelease() { (*this)(); }

  // Returns the thread to the agent's own network namespace.
  void operator()();

 private:
  friend NetNsRelease SetDefaultNetNamespace();
  explicit NetNsRelease(bool entered) : entered_(entered) {}
  bool entered_ = false;
};

// Moves the calling thread into the joined server namespace. When no
// namespace was joined it does nothing and returns an empty release.
[[nodiscard]] NetNsRelease SetDefaultNetNamespace();

}  // namespace qx::ps
