#include "core/signals/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/gofmt/gofmt.h"
#include "core/runtime/error.h"
#include "core/runtime/fault.h"

namespace qx::signals {

static_assert(StandardSignals[0] == SIGHUP && StandardSignals[1] == SIGINT && StandardSignals[2] == SIGTERM);

namespace {

sigset_t StandardSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : StandardSignals) sigaddset(&set, s);
  return set;
}

// The thread that takes the standard signals; 0 until one does.
std::atomic<pid_t> g_taker{0};

// Which standard signals the process inherited as ignored (indexed by number).
std::atomic<bool> g_ignored[SIGTERM + 1];

// Runs on a thread that does not block the signal. Once a task takes the
// signals it hands it to that task, which blocks it, so it waits there for
// sigwaitinfo. Before, the signal has its inherited effect: the default
// action, restored and taken as soon as this handler returns (the signal is
// blocked while it runs), or nothing for one inherited as ignored.
void Forward(int sig) {
  const int saved = errno;
  const pid_t taker = g_taker.load();
  if (taker != 0) {
    ::syscall(SYS_tgkill, ::getpid(), taker, sig);
  } else if (!g_ignored[sig].load()) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(::syscall(SYS_gettid)), sig);
  }
  errno = saved;
}

rt::Error InstallForwarding() {
  static std::once_flag once;
  static int failed = 0;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = Forward;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : StandardSignals) {
      struct sigaction old {};
      if (sigaction(s, &sa, &old) != 0) {
        failed = errno;
        continue;
      }
      g_ignored[s] = old.sa_handler == SIG_IGN;
    }
  });
  if (failed != 0) {
    return rt::Error::New(gofmt::Sprintf("signals: installing the handler: %s", rt::ErrnoText(failed)));
  }
  return {};
}

}  // namespace

rt::Error InstallStandardSignals() { return InstallForwarding(); }

rt::Error BlockStandardSignals() {
  const sigset_t set = StandardSet();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return rt::Error::New(gofmt::Sprintf("signals: blocking the standard signals: %s", rt::ErrnoText(rc)));
  }
  return {};
}

void HandleStandardSignals(const std::function<void(int)>& cb, const std::function<void()>& ready) {
  // sigwaitinfo needs the signals blocked in this thread whatever it inherited.
  if (rt::Error err = BlockStandardSignals()) throw rt::Fault(err.String());
  // Installed before this task becomes the taker, so that an inherited
  // "ignored" is recorded as the process started with it.
  if (rt::Error err = InstallForwarding()) throw rt::Fault(err.String());
  pid_t expected = 0;
  if (!g_taker.compare_exchange_strong(expected, static_cast<pid_t>(::syscall(SYS_gettid)))) {
    throw rt::Fault("signals: the standard signals are already handled by another task");
  }
  if (ready) ready();
  const sigset_t set = StandardSet();
  for (;;) {
    siginfo_t info;
    const int sig = sigwaitinfo(&set, &info);
    if (sig < 0) {
      // Another signal's handler ran on this thread (the CPU profiler's SIGPROF, say).
      if (errno == EINTR) continue;
      throw rt::Fault(gofmt::Sprintf("signals: sigwaitinfo: %s", rt::ErrnoText(errno)));
    }
    cb(sig);
  }
}

std::string SignalString(int sig) {
  static constexpr const char* kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return gofmt::Sprintf("signal %d", sig);
}

}  // namespace qx::signals
