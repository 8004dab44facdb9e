#include "agents/sys/ps/server_netns.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "core/gofmt/gofmt.h"
#include "core/runtime/error.h"
#include "core/runtime/clock.h"
#include "core/runtime/exit.h"
#include "core/runtime/fault.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::ps {
namespace {

// Written once during start-up (the first join), before any task that reads
// them starts; atomics keep the later readers' view well defined.
std::atomic<ns_inode> defaultNetNSinode{0};
std::atomic<bool> namespacesChecked{false};
std::atomic<ns_pid> joiningPID{0};
// The agent's own network namespace, opened on the start-up thread before
// the first join; threads return to it when they leave the server's.
std::atomic<int> ownNetNsFd{-1};
// Process file system the joined process lives in.
ProcFs* joinedFs = nullptr;

// How many SetDefaultNetNamespace entries this thread holds.
thread_local int netnsDepth = 0;

// Joins the namespace of pid on the calling thread (steps of the join; the
// caller starts the watchdog after the first one).
bool setupNetNamespace(const ProcFs& fs, ns_pid pid, bool log_success) {
  const ns_pid joined = joiningPID.load();
  if (pid == 0) {
    if (joined != 0) log::Warnln("Cannot change non-default namespace", joined, "to", 0);
    return joined == 0;
  }
  if (joined != 0 && joined != pid) throw rt::Fault("setupNetNamespace: tried to join a 2nd namespace");
  const int fd = ::open(fs.Path(pid, "ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Warnln("Cannot find net namespace of PID", pid);
    return false;
  }
  if (::setns(fd, CLONE_NEWNET) != 0) {
    ::close(fd);
    log::Warnln("Cannot join net namespace of PID", pid);
    return false;
  }
  ::close(fd);
  if (log_success) log::Println("Joined net namespace of PID", pid);
  return true;
}

// Puts the calling thread back into the agent's own namespace. Staying in
// the server's namespace would let this thread's later sockets (API,
// aggregator) open inside the container, so a failure here is fatal.
void ReturnToOwnNamespace() {
  const int own = ownNetNsFd.load();
  if (own < 0) return;
  if (::setns(own, CLONE_NEWNET) != 0) {
    log::Fatalf("cannot return to the agent's own network namespace: %s", rt::ErrnoText(errno));
  }
}

}  // namespace

NetNsRelease& NetNsRelease::operator=(NetNsRelease&& o) noexcept {
  if (this != &o) {
    (*this)();
    entered_ = o.entered_;
    o.entered_ = false;
  }
  return *this;
}

void NetNsRelease::operator()() {
  if (!entered_) return;
  entered_ = false;
  if (--netnsDepth == 0) ReturnToOwnNamespace();
}

NetNsRelease SetDefaultNetNamespace() {
  const ns_pid pid = joiningPID.load();
  if (pid == 0) return NetNsRelease(false);
  if (netnsDepth++ == 0) setupNetNamespace(*joinedFs, pid, false);
  return NetNsRelease(true);
}

ns_pid JoinedPid() { return joiningPID.load(); }

void EnableNamespaces() {
  if (namespacesChecked.exchange(true)) return;
  defaultNetNSinode = ProcFs("/proc").DefaultNetNsInode();
}

bool SetupNetNamespace(const std::optional<Bindings>& bindings, rt::Clock& watchdogClock) {
  EnableNamespaces();
  return detail::SetupNetNamespaceIn(ProcFs("/proc"), defaultNetNSinode.load(), bindings, watchdogClock);
}

namespace detail {

bool SetupNetNamespaceIn(const ProcFs& fs, ns_inode default_inode, const std::optional<Bindings>& bindings,
                         rt::Clock& watchdogClock) {
  if (!bindings || bindings->Namespace().empty()) return true;
  const std::vector<ns_pid> pids = fs.MatchingProcesses(*bindings, default_inode);
  if (pids.empty()) {
    log::Warnln("SetupNetNamespace cannot match bindings", bindings->String());
    return false;
  }
  if (pids.size() > 1) {
    log::Warnf("Bindings %s match %d>1 PIDs: %v", bindings->String(), pids.size(), pids);
    return false;
  }
  const ns_pid pid = pids[0];
  const bool first = joiningPID.load() == 0;
  if (first && ownNetNsFd.load() < 0) {
    // /proc/thread-self needs Linux 3.17; the task directory works before.
    int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own < 0) {
      own = ::open(gofmt::Sprintf("/proc/self/task/%d/ns/net", static_cast<long>(::gettid())).c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (own < 0) {
      log::Warnln("Cannot open own net namespace:", rt::ErrnoText(errno));
      return false;
    }
    ownNetNsFd = own;
  }
  if (!setupNetNamespace(fs, pid, true)) return false;
  // The join worked; this thread goes back home, and capture work enters
  // the server's namespace through SetDefaultNetNamespace.
  ReturnToOwnNamespace();
  if (first) {
    joinedFs = new ProcFs(fs);
    joiningPID = pid;
    const ProcFs* wfs = joinedFs;
    rt::Go("pidWatchdog", [wfs, pid, &watchdogClock] { pidWatchdog(*wfs, pid, watchdogClock); });
  }
  return true;
}

void pidWatchdog(const ProcFs& fs, ns_pid pid, rt::Clock& clock, const std::function<void(int)>& exit) {
  log::Debugln("pidWatchdog(", pid, ")");
  for (;;) {
    clock.SleepFor(std::chrono::seconds(5));
    if (fs.NetNsInode(pid) != 0) continue;
    log::Warnln("PID", pid, "disappeared, exiting in 10 seconds");
    clock.SleepFor(std::chrono::seconds(10));
    exit(0);
    return;
  }
}

}  // namespace detail

}  // namespace qx::ps
