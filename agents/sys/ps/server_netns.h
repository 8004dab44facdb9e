// Network namespace of a containerised server. When the binding names a
// container, start-up joins the network namespace of the one server process
// that listens on the bindings. Only the operations that need that namespace
// (listing devices and addresses, opening capture handles) enter it, each on
// its own thread and only for as long as they need it; every other thread
// stays in the agent's own namespace, so the sockets to the API, the
// aggregator and the companion agent never open inside the container.
#pragma once

#include <functional>
#include <optional>

#include "agents/sys/ps/bindings.h"
#include "agents/sys/ps/procfs.h"
#include "core/runtime/clock.h"
#include "core/runtime/exit.h"

namespace qx::ps {

// Ends the calling thread's stay in the server's namespace. Call it (or let
// it go out of scope) on the thread that called SetDefaultNetNamespace.
// Releasing twice, or releasing a value that entered nothing, does nothing.
// Entries nest: the thread leaves the namespace when the outermost one is
// released. A socket or capture handle opened while the thread was inside
// keeps working in the server's namespace after the release.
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

// Moves the calling thread into the joined server namespace until the
// result is released. When no namespace was joined it does nothing. A
// failure to enter is logged and the thread stays where it is.
[[nodiscard]] NetNsRelease SetDefaultNetNamespace();

// Start-up: finds the process of the binding's container that listens on
// all its endpoints and joins its network namespace (checking that it can
// be entered; the calling thread is back in its own namespace on return).
// True when the agent may go on: nothing to join, or joined. Logs why not.
// The first join starts the process watchdog, which ends the agent
// (status 0) 10 s after the joined process has gone; it waits on
// `watchdogClock`, which must last as long as the process.
bool SetupNetNamespace(const std::optional<Bindings>& bindings, rt::Clock& watchdogClock = rt::RealClock());

// Detects namespace support once (kernel 3.0.0 or later, readable namespace
// of process 1). SetupNetNamespace calls it itself.
void EnableNamespaces();

// The process whose namespace was joined; 0 while none was.
ns_pid JoinedPid();

namespace detail {
// SetupNetNamespace over another process file system and host namespace.
bool SetupNetNamespaceIn(const ProcFs& fs, ns_inode default_inode, const std::optional<Bindings>& bindings,
                         rt::Clock& watchdogClock = rt::RealClock());
// Every 5 s checks the process's namespace; once it is gone, warns, waits
// 10 s and ends the process through `exit` with status 0. Runs until then.
void pidWatchdog(const ProcFs& fs, ns_pid pid, rt::Clock& clock,
                 const std::function<void(int)>& exit = [](int status) { rt::Exit(status); });
}  // namespace detail

}  // namespace qx::ps
