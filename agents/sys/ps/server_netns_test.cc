#include "agents/sys/ps/server_netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include "agents/sys/ps/testing/procfs_test_util.h"
#include "core/runtime/clock.h"
#include "core/runtime/exit.h"
#include "core/runtime/task.h"
#include "tests/support/loopback.h"
#include "tests/support/netns_rerun.h"

namespace qx::ps {
namespace {

using testing::FakeProc;
using testing::LogCapture;
using testing::Logged;

ns_inode ThreadNetNs() {
  struct stat st;
  if (stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// Records the status the watchdog would end the process with.
struct ExitRecorder {
  std::mutex mu;
  std::condition_variable cv;
  int status = -1;

  void Exit(int s) {
    std::lock_guard<std::mutex> lk(mu);
    status = s;
    cv.notify_all();
  }
  int Wait() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return status >= 0; });
    return status;
  }
  int Peek() {
    std::lock_guard<std::mutex> lk(mu);
    return status;
  }
};

TEST(NetnsTest, NothingJoinedMeansNothingToEnter) {
  if (JoinedPid() != 0) GTEST_SKIP() << "a namespace was joined earlier in this process";
  EXPECT_TRUE(SetupNetNamespace(ParseBindings("127.0.0.1:9042", true)));
  EXPECT_EQ(JoinedPid(), 0u);
  const ns_inode before = ThreadNetNs();
  {
    NetNsRelease r = SetDefaultNetNamespace();
    EXPECT_EQ(ThreadNetNs(), before);
    r();
    r();
  }
  EXPECT_EQ(ThreadNetNs(), before);
}

TEST(NetnsTest, WatchdogEndsTheAgentAfterTheProcessHasGone) {
  auto lines = LogCapture::Install();
  FakeProc fp;
  fp.Process(100, "c1");
  ProcFs fs(fp.root());
  rt::ManualClock clock;
  ExitRecorder exit;
  std::thread watchdog([fs, &clock, &exit] { detail::pidWatchdog(fs, 100, clock, [&exit](int s) { exit.Exit(s); }); });

  clock.AwaitSleepers(1);
  EXPECT_TRUE(Logged(lines, "pidWatchdog( 100 )"));
  fp.Remove("100");
  clock.Advance(std::chrono::seconds(5));
  // The warning comes as the watchdog wakes, before its 10 s wait starts.
  while (!Logged(lines, "PID 100 disappeared, exiting in 10 seconds")) std::this_thread::yield();
  clock.AwaitSleepers(1);
  clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(exit.Peek(), -1) << "ended before 10 s";
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(exit.Wait(), 0);
  watchdog.join();
}

// A server in a network namespace of its own: a child that unshares its
// network namespace, listens on 127.0.0.1:port and then runs sleep with
// HOSTNAME set, keeping the listening socket open.
class NamespacedServer {
 public:
  NamespacedServer(const std::string& hostname, uint16_t port) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    const std::string env = "HOSTNAME=" + hostname;
    pid_ = fork();
    if (pid_ == 0) {
      close(p[0]);
      char fail = 0;
      if (unshare(CLONE_NEWNET) != 0) fail = 'u';
      if (fail == 0 && !qx::testsupport::BringLoopbackUp()) fail = 'l';
      int s = fail == 0 ? socket(AF_INET, SOCK_STREAM, 0) : -1;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fail == 0 && (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0)) {
        fail = 'b';
      }
      if (fail != 0) {
        (void)!write(p[1], &fail, 1);
        _exit(1);
      }
      char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
      char* const envp[] = {const_cast<char*>(env.c_str()), nullptr};
      execve("/bin/sleep", argv, envp);
      fail = 'e';
      (void)!write(p[1], &fail, 1);
      _exit(1);
    }
    close(p[1]);
    // The write end closes at the exec: EOF means the server runs.
    char c = 0;
    ssize_t n;
    do {
      n = read(p[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    close(p[0]);
    if (pid_ > 0 && n == 0) {
      ready_ = true;
    } else {
      failure_ = c;
    }
  }
  ~NamespacedServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  char failure() const { return failure_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  char failure_ = 0;
};

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return out;
  for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    out.push_back(std::string(i->ifa_name) + "=" + buf);
  }
  freeifaddrs(ifs);
  return out;
}

bool CanConnect(uint16_t port) {
  const int s = qx::testsupport::ConnectLoopback(port);
  if (s >= 0) close(s);
  return s >= 0;
}

TEST(NetnsRealTest, JoinsTheServerNamespaceOnlyWhereAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "joining a network namespace needs root (CAP_SYS_ADMIN)";
  if (JoinedPid() != 0) GTEST_SKIP() << "a namespace was joined earlier in this process";
  // A name and port of this run only, so that parallel runs do not see
  // each other's servers.
  std::random_device rd;
  char host[13];
  std::snprintf(host, sizeof host, "%06x%06x", rd() & 0xFFFFFF, rd() & 0xFFFFFF);
  const uint16_t port = static_cast<uint16_t>(20000 + rd() % 20000);
  NamespacedServer server(host, port);
  if (!server.ready()) GTEST_SKIP() << "cannot start a server in a new network namespace (step " << server.failure() << ")";

  auto lines = LogCapture::Install();
  // The process watchdog waits on it for the rest of the process and never fires.
  static auto* clock = new rt::ManualClock();

  const ns_inode home = ThreadNetNs();
  const std::string binding = "HN=" + std::string(host) + "@(127.0.0.1:" + std::to_string(port) + ")";
  // The host's namespace is the one of process 1. Where that cannot be read
  // (some sandboxes hide it even from root) SetupNetNamespace switches the
  // search off, so the join is driven with this process's namespace instead.
  if (ProcFs().DefaultNetNsInode() != 0) {
    ASSERT_TRUE(SetupNetNamespace(ParseBindings(binding, true), *clock)) << binding;
  } else {
    std::cerr << "process 1's network namespace is unreadable; joining with this process's as the host's\n";
    ASSERT_TRUE(detail::SetupNetNamespaceIn(ProcFs(), home, ParseBindings(binding, true), *clock)) << binding;
  }
  EXPECT_EQ(JoinedPid(), static_cast<ns_pid>(server.pid()));
  EXPECT_TRUE(Logged(lines, "Joined net namespace of PID " + std::to_string(server.pid())));
  // Start-up stays in the agent's own namespace.
  EXPECT_EQ(ThreadNetNs(), home);

  const ns_inode server_ns = ProcFs().NetNsInode(static_cast<ns_pid>(server.pid()));
  ASSERT_NE(server_ns, home);
  {
    NetNsRelease outer = SetDefaultNetNamespace();
    EXPECT_EQ(ThreadNetNs(), server_ns);
    EXPECT_EQ(InterfaceAddresses(), std::vector<std::string>{"lo=127.0.0.1"});
    EXPECT_TRUE(CanConnect(port));
    {
      NetNsRelease inner = SetDefaultNetNamespace();
      EXPECT_EQ(ThreadNetNs(), server_ns);
    }
    EXPECT_EQ(ThreadNetNs(), server_ns) << "an inner release left the namespace early";
    // Another thread is untouched by this one's stay.
    ns_inode other = 0;
    std::thread([&] { other = ThreadNetNs(); }).join();
    EXPECT_EQ(other, server_ns) << "threads started inside inherit the namespace";
    std::thread t([&] { other = ThreadNetNs(); });
    outer();
    t.join();
    EXPECT_EQ(ThreadNetNs(), home);
  }
  EXPECT_EQ(ThreadNetNs(), home);
  EXPECT_FALSE(CanConnect(port)) << "the server's port is reachable from the agent's own namespace";

  // A thread of its own enters and leaves for itself.
  ns_inode seen = 0;
  std::thread([&] {
    NetNsRelease r = SetDefaultNetNamespace();
    seen = ThreadNetNs();
  }).join();
  EXPECT_EQ(seen, server_ns);
  EXPECT_EQ(ThreadNetNs(), home);
}

}  // namespace
}  // namespace qx::ps
