// Runs the built agent end to end over capture files: start-up, capture,
// the ordered shutdown, and the single-instance lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/os/processors.h"
#include "tests/support/agent_process.h"
#include "tests/support/paths.h"
#include "tests/support/temp_dir.h"

namespace {

using qx::testsupport::AgentResult;
using qx::testsupport::RunAgent;

// A lock directory of this test process's own, so parallel runs never meet.
const std::string& LockDir() {
  static const qx::testsupport::TempDir dir("qx-runloop");
  return dir.path();
}

std::vector<std::string> FileRun(const std::string& capture, const std::string& binding,
                                 std::vector<std::string> extra = {}) {
  std::vector<std::string> v = {"--dump-file=" + qx::testsupport::Testdata(capture),
                                "--binding=" + binding,
                                "--api-token=t0k",
                                "--host-id=7",
                                "--dry-run",
                                "--fetch-config=false",
                                "--log-type=stderr",
                                "--lock-dir=" + LockDir()};
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

using qx::testsupport::kCqltraceServers;

TEST(RunLoop, EveryCaptureRunsToTheOrderedShutdown) {
  struct Case {
    const char* capture;
    const char* binding;
  } cases[] = {
      {"packetbeat-v4-compressed.pcap", "127.0.0.1:9042"},
      {"packetbeat-v4-create-index.pcap", "127.0.0.1:9042"},
      {"packetbeat-v4-create-keyspace.pcap", "127.0.0.1:9042"},
      {"packetbeat-v4-create-table.pcap", "127.0.0.1:9042"},
      {"packetbeat-v4-insert.pcap", "127.0.0.1:9042"},
      {"packetbeat-v4-select.pcap", "127.0.0.1:9042"},
      {"packetbeat-v4-select-via-index.pcap", "127.0.0.1:9042"},
      {"packetbeat-v4-trace-err.pcap", "127.0.0.1:9042"},
      {"packetbeat-v4-mixed-frame.pcap", "127.0.0.1:9042"},
      {"ndpi-v4-session.pcap", "127.0.0.1:9042"},
      {"ndpi-v4-v5-handshakes.pcap", "127.0.0.1:9042"},
      {"cqltrace-v3-simple.pcap", kCqltraceServers},
      {"cqltrace-v3-load.pcap", kCqltraceServers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    AgentResult r = RunAgent(FileRun(c.capture, c.binding), {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[INFO] pid["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("qx-cassa-query version 1.0.0 (sync/1) on host 7 starting, binding to " + std::string(c.binding)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("creating qx-cassa-query sniffer agent for file: " + qx::testsupport::Testdata(c.capture)),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), "\\[INFO\\] pid\\[[0-9]+\\] qx-cassa-query version 1\\.0\\.0 exiting main$"))
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(RunLoop, StartupLine) {
  const std::string defaults =
      " qx-cassa-query version 1.0.0 (sync/1) on host 7 starting, binding to 127.0.0.1:9042 (IPv6 auto->disabled) "
      "maxConn=8000 maxDigestSlots=5000, sending to [/var/run/tarnwick/qx-aggregator/ipc.gob 127.0.0.1:8034] and "
      "https://api.tarnwick.com/api\n";
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string line;
  } cases[] = {
      {"defaults", {}, defaults},
      {"subsampling, async mode, limits",
       {"--capture-subsampling=3", "--capture-mode=ASYNC", "--max-conn=12", "--max-query-slots=9", "--support-ipv6=true",
        "--aggr-uri=127.0.0.1:1"},
       " qx-cassa-query version 1.0.0 (async/1) on host 7 starting, binding to 127.0.0.1:9042 (IPv6 enabled) "
       "maxConn=12 maxDigestSlots=9, subsampling 2**3, sending to [127.0.0.1:1] and https://api.tarnwick.com/api\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentResult r = RunAgent(FileRun("packetbeat-v4-insert.pcap", "127.0.0.1:9042", c.extra), {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
}

TEST(RunLoop, SnifferThatCannotBeCreatedIsFatal) {
  AgentResult r = RunAgent(FileRun("no-such-capture.pcap", "127.0.0.1:9042"), {});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), "\\[FATAL\\] pid\\[[0-9]+\\] error creating sniffer: OpenOffline\\(.*no-such-capture\\.pcap\\) failed: "))
      << r.err;
}

// Another instance holds the lock for host 7: the agent ends with status 5,
// unless a supervisor runs it.
TEST(RunLoop, SecondInstanceIsRefusedUnlessSupervised) {
  const std::string path = LockDir() + "/qx-cassa-query_7";
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

  AgentResult refused = RunAgent(FileRun("packetbeat-v4-insert.pcap", "127.0.0.1:9042"), {});
  EXPECT_EQ(refused.status, 5) << refused.err;
  EXPECT_EQ(refused.LastErrLine(), "another instance appears to be running") << refused.err;

  AgentResult supervised = RunAgent(FileRun("packetbeat-v4-insert.pcap", "127.0.0.1:9042"), {"__QX_SUPERVISOR=1"});
  EXPECT_EQ(supervised.status, 0) << supervised.err;

  AgentResult other_host =
      RunAgent(FileRun("packetbeat-v4-insert.pcap", "127.0.0.1:9042", {"--host-id=8"}), {});
  EXPECT_EQ(other_host.status, 0) << other_host.err;
  close(fd);
}

}  // namespace

namespace {

// The names of the agent's threads (/proc/<pid>/task/*/comm).
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  namespace fs = std::filesystem;
  for (const auto& e : fs::directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    if (std::getline(f, name)) out.push_back(name);
  }
  return out;
}

// The processors each thread of a process may run on.
std::vector<std::vector<int>> ThreadProcessors(pid_t pid) {
  std::vector<std::vector<int>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::vector<int> cpus = qx::os::ProcessorsOf(static_cast<pid_t>(std::stol(e.path().filename().string())));
    if (!cpus.empty()) out.push_back(std::move(cpus));
  }
  return out;
}

// num-procs sets how many workers run the connections of an asynchronous
// capture (threads tcpconn-0, tcpconn-1, ...; 0: one per processor); the
// agent never narrows the processors its threads may run on, so that the
// kernel can move any of them off a processor that other work keeps busy.
TEST(RunLoop, NumProcsSetsTheConnectionWorkersNotTheProcessors) {
  const std::string bytes = [] {
    std::ifstream f(qx::testsupport::Testdata("packetbeat-v4-insert.pcap"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  const size_t processors = std::max<size_t>(1, std::thread::hardware_concurrency());
  struct Case {
    const char* mode;
    const char* procs;
    size_t workers;
  } cases[] = {
      {"async", "1", 1}, {"async", "3", 3}, {"auto", "2", 2}, {"async", "0", processors},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.procs);
    qx::testsupport::TempDir dir("qx-runloop-procs");
    qx::testsupport::PipedCapture capture(dir.path() + "/capture.pcap");
    std::vector<std::string> args =
        FileRun("packetbeat-v4-insert.pcap", "127.0.0.1:9042",
                {std::string("--capture-mode=") + c.mode, std::string("--num-procs=") + c.procs});
    args[0] = "--dump-file=" + capture.path();
    qx::testsupport::AgentChild agent(qx::testsupport::AgentBinary(), args, {});
    ASSERT_TRUE(capture.Open(agent)) << agent.Wait().err;
    ASSERT_TRUE(capture.Write(bytes));
    // Settled once the capture task has made its pool (the timer thread
    // comes after the workers) and every thread has taken its name (a new
    // one carries its creator's, the program's, until then).
    size_t workers = 0;
    bool settled = false;
    for (int i = 0; i < 30000 && !settled && !agent.Ended(); ++i) {
      workers = 0;
      size_t unnamed = 0;
      bool timers = false;
      for (const auto& n : ThreadNames(agent.pid())) {
        if (n == "tcpconn-timers") {
          timers = true;
        } else if (n.rfind("tcpconn-", 0) == 0) {
          ++workers;
        } else if (n == "qx-cassa-query") {
          ++unnamed;
        }
      }
      settled = timers && unnamed == 1 && workers == c.workers;
      if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(settled) << "workers " << workers;
    EXPECT_EQ(workers, c.workers);
    // Every thread may run on every processor this test may use.
    const std::vector<int> allowed = qx::os::ProcessorsOf();
    const std::vector<std::vector<int>> masks = ThreadProcessors(agent.pid());
    ASSERT_FALSE(masks.empty());
    for (const auto& m : masks) EXPECT_EQ(m, allowed);
    capture.Close();
    AgentResult r = agent.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("(") + c.mode + "/" + c.procs + ") on host 7 starting"), std::string::npos)
        << r.err;
  }
}

// Live capture whose bindings match no device: the agent says so and, under
// dry-run, shuts down at once instead of waiting a minute.
TEST(RunLoop, LiveBindingsMatchingNoDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  // Without IPv6 support a specific IPv6 endpoint resolves on no device.
  AgentResult r = RunAgent({"--binding=[2001:db8::77]:9042", "--support-ipv6=false", "--api-token=t0k", "--host-id=7", "--dry-run",
                            "--fetch-config=false", "--log-type=stderr", "--lock-dir=" + LockDir()},
                           {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.err, "\\[INFO\\] pid\\[[0-9]+\\] Capture devices \\(1\\) can be: \\[any\\(\\)\\]\n")) << r.err;
  EXPECT_NE(r.err.find("No capture device matched binding=[2001:db8::77]:9042\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("creating qx-cassa-query sniffer agent for device"), std::string::npos) << r.err;
  EXPECT_TRUE(RE2::PartialMatch(r.LastErrLine(), "qx-cassa-query version 1\\.0\\.0 exiting main$")) << r.err;
}

}  // namespace
