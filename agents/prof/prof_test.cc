/*
 * Tests the profiling upload, starting with option errors and parsing. Profile then runs on its
 * own thread against a local HTTPS server with a ManualClock, so an interval passes only when the
 * test advances the clock and waits for the upload. Those tests check the private directory's
 * modes and removal, the CPU and heap payloads, failed uploads, very long intervals and removal at
 * rt::Exit. GperfOutput checks what the profilers write to standard error. TaskProfileTest reads
 * the task reports while a probe task waits on a channel.
 */
#include "agents/prof/prof.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/prof/gperf.h"
#include "agents/prof/tasks_profile.h"
#include "api-client/testing/test_transport.h"
#include "api-client/transport.h"
#include "core/runtime/exit.h"
#include "core/runtime/task.h"
#include "tests/support/https_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

// The probe task's body, with external linkage so that the task profiles
// can name it (the test program exports its symbols).
namespace qx::prof::probe {
std::atomic<int> woken{0};
// Kept out of line, with work after the receive, so its frame stays on the waiting thread's stack
// where the reports can find it by name.
__attribute__((noinline)) void ProfProbeWaits(rt::Chan<rt::Unit>& release) {
  release.recv();
  woken.fetch_add(1);  // keeps the call above from being a tail call
}
}  // namespace qx::prof::probe

namespace qx::prof {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::HttpsServer;

// Upper bound on every wait in these tests, so a hang fails instead of blocking.
constexpr auto kGuard = 30s;

// ---- the option -------------------------------------------------------------------

TEST(ProfileOption, ErrorsNameTheOptionAndNothingIsStarted) {
  // Each option fails in ParseOption, before the announcement, so no "will send" line is logged
  // and the client, pointed at port 1, is never used.
  struct Case {
    const char* option;
    const char* error;
  } cases[] = {
      {"heap", "prof: option 'heap' isn't type/duration"},
      {"cpu/1m/x", "prof: option 'cpu/1m/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"heap/soon", "prof: bad duration in option 'heap/soon': time: invalid duration \"soon\""},
      {"cpu/", "prof: bad duration in option 'cpu/': time: invalid duration \"\""},
      {"cpu/5", "prof: bad duration in option 'cpu/5': time: missing unit in duration \"5\""},
      {"cpu/5x", "prof: bad duration in option 'cpu/5x': time: unknown unit \"x\" in duration \"5x\""},
      {"cpu/1s\xff",
       "prof: bad duration in option 'cpu/1s\xff': time: unknown unit \"s\\xff\" in duration \"1s\\xff\""},
      {"cpu/.s", "prof: bad duration in option 'cpu/.s': time: invalid duration \".s\""},
      {"cpu/9999999999999999999h",
       "prof: bad duration in option 'cpu/9999999999999999999h': time: invalid duration "
       "\"9999999999999999999h\""},
      // An interval under a second would upload in a tight loop.
      {"cpu/0", "prof: bad duration in option 'cpu/0': interval 0s is shorter than 1s"},
      {"cpu/500ms", "prof: bad duration in option 'cpu/500ms': interval 500ms is shorter than 1s"},
      {"cpu/-5s", "prof: bad duration in option 'cpu/-5s': interval -5s is shorter than 1s"},
  };
  auto client = std::make_shared<api_client::Client>("tok", "https://127.0.0.1:1/api");
  for (const Case& c : cases) {
    testsupport::LogCapture logs;
    rt::Error err = Profile(client, 1, "qx-cassa-query", c.option);
    EXPECT_EQ(err.String(), c.error) << c.option;
    EXPECT_EQ(logs.Count("will send"), 0) << c.option;
  }
}

TEST(ProfileOption, KindAndIntervalOfAGoodValue) {
  // "1h30m" sums two parts to 90 minutes.
  rt::Result<Request> r = ParseOption("cpu/1h30m");
  ASSERT_TRUE(r) << r.err().String();
  EXPECT_EQ(r->kind, "cpu");
  EXPECT_EQ(r->interval, 90min);
  r = ParseOption("goroutine/1s");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->interval, 1s);
}

TEST(ProfileOption, UnknownKindIsRefusedAfterTheAnnouncement) {
  testsupport::LogCapture logs(log::INFO);
  auto client = std::make_shared<api_client::Client>("tok", "https://127.0.0.1:1/api");
  // "mem/1m" parses as type/duration, so the announcement is logged before the kind is refused.
  rt::Error err = Profile(client, 1, "qx-cassa-query", "mem/1m");
  EXPECT_EQ(err.String(), "prof: bad profile type in option 'mem/1m'");
  EXPECT_TRUE(logs.HasLine("INFO", "will send mem profile every 1m0s")) << logs.Count("");
}

// ---- profiling against the local HTTPS server -------------------------------------

// The JSON string body of an upload, decoded from base64.
std::string UploadedBytes(const testsupport::HttpRequest& req) {
  // The body is gzipped JSON holding one base64 string.
  const std::string b64 = nlohmann::json::parse(req.GunzippedBody()).get<std::string>();
  // EVP_DecodeBlock writes three bytes for every four characters and counts padding as output, so
  // trailing '=' are counted and cut: "YQ==" gives n = 3 and pad = 2, leaving one byte. An invalid
  // string gives "".
  std::string out(b64.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return "";
  size_t pad = 0;
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

class ProfileTest : public ::testing::Test {
 protected:
  // quit is unbuffered and only ever closed, by Stop.
  void SetUp() override {
    client_ = std::make_shared<api_client::Client>("tok", server_.BaseURL() + "/api");
    opts_.clock = &clock_;
    opts_.quit = rt::MakeChan<rt::Unit>(0);
    opts_.temp_dir = root_;
  }
  void TearDown() override {
    Stop();
  }

  void Start(const std::string& option) {
    runner_ = std::thread([this, option] { result_ = Profile(client_, 7, "qx-cassa-query", option, opts_); });
  }
  // Closes quit and waits for Profile to return.
  rt::Error Stop() {
    // When Profile has already returned and been joined, as in the heap test without a profiler,
    // only the result is returned.
    if (runner_.joinable()) {
      opts_.quit->close();
      runner_.join();
    }
    return result_;
  }
  // Lets one interval pass once the profiler waits, and waits for its upload.
  void OneInterval(rt::Duration d, size_t uploads) {
    // Waiting for the sleeper first means the loop's timer exists, so Advance fires it instead of
    // passing before the wait starts.
    clock_.AwaitSleepers(1);
    clock_.Advance(d);
    ASSERT_TRUE(server_.WaitForRequests(uploads, kGuard));
  }
  std::vector<fs::path> Entries(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }

  // Order matters: trust_ reads server_'s CA file and root_ reads dir_'s path, so each is declared
  // after what it reads.
  HttpsServer server_;
  api_client::TrustTestServer trust_{server_.CaFile()};
  std::shared_ptr<api_client::Client> client_;
  rt::ManualClock clock_;
  ProfileOptions opts_;
  qx::testsupport::TempDir dir_{"qx-prof-test"};
  std::string root_ = dir_.path();
  std::thread runner_;
  rt::Error result_;
};

TEST_F(ProfileTest, CpuProfileIsUploadedFromAPrivateDirectoryThatIsRemovedAtTheEnd) {
  testsupport::LogCapture logs(log::DEBUG);
  Start("cpu/30s");
  // Once Profile sleeps, Begin has made the directory and started the profiler.
  clock_.AwaitSleepers(1);
  // While the profiler runs, its file is in a directory of its own.
  std::vector<fs::path> dirs = Entries(root_);
  ASSERT_EQ(dirs.size(), 1u);
  struct stat st {};
  ASSERT_EQ(stat(dirs[0].c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // mkdtemp gives the directory 0700, and StartCpuProfile gives its file 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<fs::path> files = Entries(dirs[0]);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  OneInterval(30s, 1);
  auto req = server_.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v2/hosts/7/agents/qx-cassa-query/profiles/cpu");
  // gperftools' CPU profile: a header of five words (0, 3, 0, the sampling
  // period in microseconds, 0), ... and the memory map at the end.
  const std::string data = UploadedBytes(req);
  ASSERT_GE(data.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  std::memcpy(header, data.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_EQ(header[4], 0u);
  // The map names the test binary, so a profile without its trailing map fails here.
  EXPECT_NE(data.find("prof_test"), std::string::npos) << "no memory map";

  // The next interval has begun with a new file; the uploaded one is gone.
  clock_.AwaitSleepers(1);
  EXPECT_EQ(Entries(dirs[0]).size(), 1u);
  EXPECT_TRUE(logs.HasLine("INFO", "will send cpu profile every 30s"));
  EXPECT_TRUE(logs.HasLine("DEBUG", "sending cpu profile"));
  EXPECT_TRUE(logs.HasLine("INFO", "sent profile OK"));

  EXPECT_FALSE(Stop());
  EXPECT_TRUE(Entries(root_).empty());
  // Stop closed quit mid-interval, so that interval's profile was dropped.
  EXPECT_EQ(server_.RequestCount(), 1u) << "the interrupted interval was uploaded";
}

TEST_F(ProfileTest, AFailedUploadIsLoggedAndProfilingGoesOn) {
  testsupport::LogCapture logs(log::INFO);
  HttpReply refused;
  refused.status = 503;
  refused.reason = "Service Unavailable";
  // Exactly one of the two uploads is expected to be refused: one warning, one success.
  server_.Reply(refused);
  Start("goroutine/1m");
  OneInterval(1min, 1);
  OneInterval(1min, 2);
  clock_.AwaitSleepers(1);
  EXPECT_EQ(logs.Count("[WARN]"), 1);
  EXPECT_EQ(logs.Count("sent profile OK"), 1);
  EXPECT_EQ(server_.Requests()[1].target, "/api/v2/hosts/7/agents/qx-cassa-query/profiles/goroutine");
  // A task report starts with its kind.
  EXPECT_EQ(UploadedBytes(server_.Requests()[1]).rfind("goroutine profile: ", 0), 0u);
  EXPECT_FALSE(Stop());
  EXPECT_TRUE(Entries(root_).empty()) << "a task profile needs no files";
}

TEST_F(ProfileTest, HeapProfileMakesNoFilesOfItsOwnOrIsUnavailable) {
  testsupport::LogCapture logs(log::INFO);
  Start("heap/10s");
  // Without tcmalloc the first Begin fails and Profile returns by itself, so the thread is joined
  // without closing quit.
  if (!HeapProfileAvailable()) {
    runner_.join();
    EXPECT_EQ(result_.String().rfind("prof: error starting heap profile: heap profiles need tcmalloc", 0), 0u)
        << result_.String();
    EXPECT_TRUE(Entries(root_).empty());
    return;
  }
  clock_.AwaitSleepers(1);
  // More than gperftools' default dump thresholds: 1 GB allocated, 100 MB
  // more in use. The pages are never touched, so this costs no memory.
  std::vector<void*> held;
  // Twelve allocations of 100 MB make 1.2 GB allocated, and the two held keep 200 MB in use, past
  // both thresholds; the empty asm keeps each pointer in use so the allocation stays.
  for (int i = 0; i < 12; ++i) {
    void* p = std::malloc(100 << 20);
    asm volatile("" : : "r"(p) : "memory");
    if (i < 2) {
      held.push_back(p);
    } else {
      std::free(p);
    }
  }
  std::vector<fs::path> dirs = Entries(root_);
  ASSERT_EQ(dirs.size(), 1u);
  // gtest builds the message only on failure, so the first entry is indexed only when there is
  // one.
  EXPECT_TRUE(Entries(dirs[0]).empty()) << Entries(dirs[0])[0];

  // The sleeper was awaited above, so advancing here fires its timer.
  clock_.Advance(10s);
  ASSERT_TRUE(server_.WaitForRequests(1, kGuard));
  // Freed only after the upload, so they were in use when the profile was taken.
  for (void* p : held) std::free(p);
  EXPECT_EQ(server_.Requests()[0].target, "/api/v2/hosts/7/agents/qx-cassa-query/profiles/heap");
  const std::string data = UploadedBytes(server_.Requests()[0]);
  EXPECT_EQ(data.rfind("heap profile: ", 0), 0u) << data.substr(0, 200);
  EXPECT_NE(data.find("MAPPED_LIBRARIES:"), std::string::npos);
  clock_.AwaitSleepers(1);
  // Taking a heap profile makes no file.
  EXPECT_TRUE(Entries(dirs[0]).empty());
  EXPECT_FALSE(Stop());
  EXPECT_TRUE(Entries(root_).empty());
}

// The profilers write nothing to standard error past the log: the CPU
// profiler's report when it stops goes to the log at DEBUG, the heap
// profiler's announcement is not made.
TEST(GperfOutput, ProfilersWriteNothingPastTheLog) {
  testsupport::LogCapture logs(log::DEBUG);
  // The process id keeps this directory apart from other runs of the test.
  const std::string dir = ::testing::TempDir() + "/gperf_output_" + std::to_string(getpid());
  fs::create_directories(dir);
  ::testing::internal::CaptureStderr();
  const rt::Error cpu = StartCpuProfile(dir + "/cpu");
  if (!cpu) StopCpuProfile();
  // Without a heap profiler only the CPU half runs, and heap stays an empty error.
  const rt::Error heap = HeapProfileAvailable() ? StartHeapProfile(dir + "/heap") : rt::Error();
  if (HeapProfileAvailable() && !heap) {
    (void)HeapProfile();
    StopHeapProfile();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  fs::remove_all(dir);
  // Asserted after cleanup, so a failed start still restores standard error and removes the
  // directory.
  ASSERT_FALSE(cpu) << cpu.String();
  ASSERT_FALSE(heap) << heap.String();
  EXPECT_EQ(err, "");
  EXPECT_TRUE(logs.HasLine("DEBUG", "cpu profiler: PROFILE: interrupts/evictions/bytes = "))
      << ::testing::PrintToString(logs.Lines());
}

TEST_F(ProfileTest, TheLongestIntervalIsWaitedForNotWrappedAround) {
  Start("goroutine/2562047h");  // near the largest duration: its deadline is past the clock's range
  clock_.AwaitSleepers(1);
  // After 25 hours SleepOrQuit has finished its first one-day step and waits in the next, with
  // nothing uploaded.
  clock_.Advance(25h);
  clock_.AwaitSleepers(1);
  EXPECT_EQ(server_.RequestCount(), 0u);
  // Closing quit during a long wait ends profiling with no upload.
  EXPECT_FALSE(Stop());
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(ProfileTest, AnExitRemovesThePrivateDirectory) {
  Start("cpu/30s");
  clock_.AwaitSleepers(1);
  ASSERT_EQ(Entries(root_).size(), 1u);
  auto exited = rt::MakeChan<int>(1);
  // The exit function receives the status instead of ending the process; rt::Exit runs its hooks
  // first, RemoveLiveDirsAtExit among them.
  rt::SetExitFuncForTest([exited](int s) { exited->send(s); });
  rt::Go("exit", [] { rt::Exit(0); });  // parks after the hooks
  EXPECT_EQ(exited->recv_for(kGuard), std::optional<int>(0));
  rt::SetExitFuncForTest(nullptr);
  // The directory is gone while Profile still runs; TearDown stops it afterwards.
  EXPECT_TRUE(Entries(root_).empty());
}

// ---- the task profiles -------------------------------------------------------------

class TaskProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named so that the reports can show the probe was started by this thread.
    rt::SetThreadName("prof-test-main");
    // The lambda holds its own copies of the channel pointers, so they stay valid for the task
    // after the fixture is gone.
    rt::Go("prof-probe", [release = release_, started = started_] {
      started->close();
      probe::ProfProbeWaits(*release);
    });
    // Once started is closed the probe task exists, though it may not be waiting yet.
    started_->recv();
  }
  // Releasing lets the probe return, ending its task.
  void TearDown() override { release_->close(); }

  rt::ChanPtr<rt::Unit> release_ = rt::MakeChan<rt::Unit>(0);
  rt::ChanPtr<rt::Unit> started_ = rt::MakeChan<rt::Unit>(0);
};

// The lines of the report from the one starting with `start` to the next blank line.
std::string Block(const std::string& report, const std::string& start) {
  const size_t at = report.find(start);
  if (at == std::string::npos) return "";
  // The block stops before the blank line, or at the end of the report when there is none.
  const size_t end = report.find("\n\n", at);
  return report.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string ProbeBlock(const std::string& report) {
  // Finds the probe by its task name, steps back to the start of that "thread " line, and takes
  // the block starting with that line's prefix.
  const size_t task = report.find("\"prof-probe\", task \"prof-probe\"");
  if (task == std::string::npos) return "";
  const size_t line = report.rfind("\nthread ", task);
  return Block(report, report.substr(line + 1, task - line));
}

TEST_F(TaskProfileTest, GoroutineListsEveryThreadWithItsTaskStateAndStack) {
  // The probe may not have reached its wait yet.
  std::string report, probe;
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  // Retries until the probe is seen asleep in ProfProbeWaits or kGuard runs out.
  do {
    report = TaskProfile("goroutine");
    probe = ProbeBlock(report);
  } while (
      (probe.find("state S (sleeping)") == std::string::npos || probe.find("ProfProbeWaits") == std::string::npos) &&
      std::chrono::steady_clock::now() < give_up);
  EXPECT_NE(probe.find("state S (sleeping)"), std::string::npos) << report;
  EXPECT_NE(probe.find("ProfProbeWaits"), std::string::npos) << report;
  EXPECT_EQ(report.rfind("goroutine profile: ", 0), 0u);
  EXPECT_NE(report.find(", process " + std::to_string(getpid()) + "\n"), std::string::npos);
  EXPECT_NE(probe.find("started by \"prof-test-main\""), std::string::npos) << probe;
  // This thread, which is no task, is listed too, with its own stack.
  const std::string self = Block(report, "thread " + std::to_string(gettid()) + " \"prof-test-main\"");
  EXPECT_NE(self.find("TaskProfile"), std::string::npos) << self;
  EXPECT_EQ(self.find(", task "), std::string::npos) << self;
  // Stack frames are listed as indented addresses.
  EXPECT_NE(probe.find("\n  0x"), std::string::npos) << probe;
}

TEST_F(TaskProfileTest, BlockListsOnlyWaitingThreadsWithTheirWaits) {
  std::string report;
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  do {
    report = TaskProfile("block");
  } while (ProbeBlock(report).find("ProfProbeWaits") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up);
  EXPECT_NE(ProbeBlock(report).find("ProfProbeWaits"), std::string::npos) << report;
  EXPECT_EQ(report.rfind("block profile: ", 0), 0u);
  EXPECT_NE(ProbeBlock(report).find(", waits "), std::string::npos) << ProbeBlock(report);
  // The reporting thread runs, so it is not among the waiting.
  EXPECT_EQ(report.find("thread " + std::to_string(gettid()) + " "), std::string::npos) << report;
}

TEST_F(TaskProfileTest, ThreadcreateCountsStartsByNameAndNamesWhoStartedEachTask) {
  // The expected count comes from the runtime's own tally, printed as the report prints it, eight
  // wide.
  const uint64_t started = rt::TasksStartedByName()["prof-probe"];
  const std::string report = TaskProfile("threadcreate");
  EXPECT_EQ(report.rfind("threadcreate profile: ", 0), 0u);
  EXPECT_NE(report.find(gofmt::Sprintf("  %8d \"prof-probe\"\n", started)), std::string::npos) << report;
  EXPECT_NE(report.find(" task \"prof-probe\" #"), std::string::npos);
  EXPECT_NE(report.find("started by \"prof-test-main\""), std::string::npos);
  // The main thread, whose id equals the process id, is listed under other threads.
  EXPECT_NE(report.find("\nother threads:\n  thread " + std::to_string(getpid()) + " "), std::string::npos) << report;
}

TEST(TaskProfile, OtherKindsHaveNoTaskProfile) {
  EXPECT_FALSE(IsTaskProfile("cpu"));
  EXPECT_FALSE(IsTaskProfile("heap"));
  EXPECT_TRUE(IsTaskProfile("block"));
  // An unknown kind gives an empty report.
  EXPECT_EQ(TaskProfile("mem"), "");
}

}  // namespace
}  // namespace qx::prof
