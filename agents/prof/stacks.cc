#include "agents/prof/stacks.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/gofmt/gofmt.h"

namespace qx::prof {

namespace {

constexpr int kMaxFrames = 64;
// Frames of the handler itself and of the signal trampoline above the
// interrupted code.
constexpr int kHandlerFrames = 2;
constexpr auto kPerThread = std::chrono::milliseconds(100);

// The one request in flight: the asked thread's id and a state, in one word,
// so that a late answer from a thread asked before cannot fill in a newer
// request.
enum : uint64_t { kIdle = 0, kAsked = 1, kWriting = 2, kDone = 3 };
uint64_t Word(pid_t tid, uint64_t state) { return (static_cast<uint64_t>(static_cast<uint32_t>(tid)) << 2) | state; }

std::atomic<uint64_t> g_request{kIdle};
void* g_frames[kMaxFrames];
int g_count = 0;
int g_wake[2] = {-1, -1};  // the handler writes a byte when it has answered

void OnStackSignal(int, siginfo_t*, void*) {
  const int saved = errno;
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  uint64_t expected = Word(self, kAsked);
  if (g_request.compare_exchange_strong(expected, Word(self, kWriting))) {
    g_count = backtrace(g_frames, kMaxFrames);
    g_request.store(Word(self, kDone));
    const char b = 1;
    (void)!::write(g_wake[1], &b, 1);
  }
  errno = saved;
}

// Installs the handler once; false when it cannot be used.
bool Install() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(StackSignal(), nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;  // someone else's
    if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // backtrace loads the unwinder on first use, which is not safe in a handler.
    void* warm[2];
    backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_sigaction = OnStackSignal;
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    ok = sigaction(StackSignal(), &sa, nullptr) == 0;
  });
  return ok;
}

void DrainWake() {
  char buf[64];
  while (::read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

Stack Ask(pid_t tid, std::chrono::steady_clock::time_point deadline) {
  Stack st;
  DrainWake();
  g_request.store(Word(tid, kAsked));
  if (::syscall(SYS_tgkill, ::getpid(), tid, StackSignal()) != 0) {  // the thread has ended
    g_request.store(kIdle);
    return st;
  }
  for (;;) {
    const uint64_t now = g_request.load();
    if (now == Word(tid, kDone)) break;
    if (now == Word(tid, kAsked)) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        uint64_t expected = Word(tid, kAsked);
        if (g_request.compare_exchange_strong(expected, kIdle)) return st;  // no answer
        continue;                                                           // the handler has just started writing
      }
      pollfd p{g_wake[0], POLLIN, 0};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      ::poll(&p, 1, static_cast<int>(ms) + 1);
      DrainWake();
    }
    // kWriting: the handler finishes without blocking.
  }
  for (int i = kHandlerFrames; i < g_count; ++i) st.frames.push_back(reinterpret_cast<uintptr_t>(g_frames[i]));
  st.taken = true;
  g_request.store(kIdle);
  return st;
}

}  // namespace

int StackSignal() { return SIGRTMIN + 5; }

std::map<pid_t, Stack> TakeStacks(const std::vector<pid_t>& tids, std::chrono::milliseconds budget,
                                  size_t max_threads) {
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> lk(one_at_a_time);
  std::map<pid_t, Stack> out;
  const bool usable = Install();
  const auto end = std::chrono::steady_clock::now() + budget;
  size_t asked = 0;
  for (pid_t tid : tids) {
    const auto now = std::chrono::steady_clock::now();
    if (!usable || asked >= max_threads || now >= end) {
      out[tid] = Stack{};
      continue;
    }
    ++asked;
    out[tid] = Ask(tid, std::min(end, now + kPerThread));
  }
  return out;
}

std::vector<std::string> SymboliseFrames(const std::vector<uintptr_t>& frames) {
  std::vector<std::string> lines;
  lines.reserve(frames.size());
  for (uintptr_t pc : frames) {
    Dl_info info{};
    std::string line = gofmt::Sprintf("0x%016x", static_cast<uint64_t>(pc));
    if (dladdr(reinterpret_cast<void*>(pc), &info) == 0) {
      lines.push_back(line + " ?");
      continue;
    }
    if (info.dli_sname != nullptr) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
      const std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
      std::free(demangled);
      line += gofmt::Sprintf(" %s+0x%x", name, static_cast<uint64_t>(pc - reinterpret_cast<uintptr_t>(info.dli_saddr)));
    }
    if (info.dli_fname != nullptr) {
      line += gofmt::Sprintf(" (%s+0x%x)", info.dli_fname,
                             static_cast<uint64_t>(pc - reinterpret_cast<uintptr_t>(info.dli_fbase)));
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace qx::prof
