#include "agents/queryagent/query_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "agents/common/polytick/polytick.h"
#include "agents/queryagent/testing/metrics_test_util.h"
#include "core/runtime/exit.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_dir.h"

namespace qx::queryagent {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testsupport::ScopedTZ;
using testutil::FakeEvent;

rt::WallTime At(int64_t s, int64_t ns = 0) {
  return rt::WallTime(std::chrono::duration_cast<rt::WallTime::duration>(seconds(s) + std::chrono::nanoseconds(ns)));
}

// A hub may touch its clock for a moment after a test ends, so each test's
// clock lives for the whole process.
rt::ManualClock& LastingClock(rt::WallTime start) {
  static auto* clocks = new std::vector<std::unique_ptr<rt::ManualClock>>();
  clocks->push_back(std::make_unique<rt::ManualClock>(start));
  return *clocks->back();
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A fresh directory per test.
class QueryLogTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static FakeEvent Event(uint64_t id, std::string digest, std::string text) {
    FakeEvent e;
    e.id = id;
    e.digest = std::move(digest);
    e.text = std::move(text);
    e.timestamp = At(1488449045, 123456000);
    return e;
  }

  qx::testsupport::TempDir tmp_{"qx-query-log"};
  fs::path dir_ = tmp_.path();
};

// The time column is Go's text of the event's time in the local zone.
TEST_F(QueryLogTest, TimeColumnIsGoTextInTheLocalZone) {
  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  const std::string path = Path("queries.csv");
  auto ql = OpenQueryLog(path, 4096).value();
  ql->LogQuery(Event(7, "select ?", "select 1"));
  ql->Flush();
  EXPECT_EQ(ReadFile(path), "2017-03-02 05:04:05.123456 -0500 EST,7,select ?,select 1\n");
}

TEST_F(QueryLogTest, RowsAreAppendedWithCredentialsMasked) {
  ScopedTZ tz("UTC");
  const std::string path = Path("queries.csv");
  { std::ofstream(path) << "earlier row\n"; }
  auto ql = OpenQueryLog(path, 4096).value();
  ql->LogQuery(Event(1, "select * from t where a = ?", "SELECT * FROM t WHERE a = 1"));
  ql->LogQuery(Event(18446744073709551615u, "create role r with password = ?",
                     "CREATE ROLE r WITH PASSWORD = 'hunter2' AND LOGIN = true"));
  ql->LogQuery(Event(3, "insert into t (a, b) values (?, ?)", "INSERT INTO t (a, b)\nVALUES (1, 'say \"x\"')"));
  ql->LogQuery(Event(4, "select ?", ""));
  EXPECT_EQ(ReadFile(path), "earlier row\n") << "buffered until flushed";
  ql->Flush();
  EXPECT_EQ(ReadFile(path),
            "earlier row\n"
            "2017-03-02 10:04:05.123456 +0000 UTC,1,select * from t where a = ?,SELECT * FROM t WHERE a = 1\n"
            "2017-03-02 10:04:05.123456 +0000 UTC,18446744073709551615,create role r with password = ?,"
            "CREATE ROLE r WITH PASSWORD = '*****' AND LOGIN = true\n"
            "2017-03-02 10:04:05.123456 +0000 UTC,3,\"insert into t (a, b) values (?, ?)\","
            "\"INSERT INTO t (a, b)\\nVALUES (1, 'say \"\"x\"\"')\"\n"
            "2017-03-02 10:04:05.123456 +0000 UTC,4,select ?,\n");
  ql->Close();
  ql->LogQuery(Event(5, "select 5", "SELECT 5"));
  ql->Flush();
  EXPECT_EQ(ReadFile(path).find("select 5"), std::string::npos);
}

// A captured text is anything a client sent: ESC sequences, CR, line feeds
// and bytes that are not UTF-8 are escaped as Go's %q escapes them, so the
// row stays one line that a terminal shows as text; what is printable
// (quotes, backslashes, accented letters) is written as it is.
TEST_F(QueryLogTest, ControlCharactersAndInvalidUtf8AreEscaped) {
  ScopedTZ tz("UTC");
  const std::string path = Path("queries.csv");
  auto ql = OpenQueryLog(path, 4096).value();
  ql->LogQuery(Event(9, "select \x1b]0;owned\x07 from t",
                     "SELECT '\x1b[2J\x1b[1;31mfake\r\nrow' FROM t WHERE \xff\xfe = 'caf\xc3\xa9 \\\"q\\\"'"));
  ql->LogQuery(Event(10, "select ?", "SELECT 1"));
  ql->Flush();
  const std::string got = ReadFile(path);
  EXPECT_EQ(got,
            "2017-03-02 10:04:05.123456 +0000 UTC,9,select \\x1b]0;owned\\a from t,"
            "\"SELECT '\\x1b[2J\\x1b[1;31mfake\\r\\nrow' FROM t WHERE \\xff\\xfe = 'caf\xc3\xa9 \\\"\"q\\\"\"'\"\n"
            "2017-03-02 10:04:05.123456 +0000 UTC,10,select ?,SELECT 1\n");
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2);
  for (char c : got) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
}

TEST_F(QueryLogTest, NewFileIsCreatedWithMode0640) {
  const mode_t old = ::umask(022);
  auto r = OpenQueryLog(Path("new.csv"), 0);
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.err().String();
  struct stat st {};
  ASSERT_EQ(::stat(Path("new.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(QueryLogTest, RefusesWhatIsNotARegularFile) {
  const std::string target = Path("target.csv");
  { std::ofstream(target) << ""; }
  fs::create_symlink(target, Path("link.csv"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directories(Path("dir"));

  struct Case {
    std::string path;
    std::string want;  // start of the error
  };
  const Case cases[] = {
      {Path("link.csv"), "open " + Path("link.csv") + ": "},  // never through a link
      {Path("fifo"), "open " + Path("fifo") + ": "},          // no reader: refused at once, no wait
      {Path("dir"), "open " + Path("dir") + ": "},
      {Path("missing/q.csv"), "open " + Path("missing/q.csv") + ": no such file or directory"},
      {"/dev/null", "open /dev/null: not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = OpenQueryLog(c.path, 4096);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.err().String().rfind(c.want, 0), 0u) << r.err().String();
  }
  // A FIFO with a reader opens without blocking, and is refused all the same.
  const int reader = ::open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto r = OpenQueryLog(Path("fifo"), 4096);
  ::close(reader);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().String(), "open " + Path("fifo") + ": not a regular file");
  EXPECT_EQ(ReadFile(target), "");
}

// An existing file that another user owns (world-writable, waiting for the
// agent's rows) or that is a hard link to a file elsewhere (a key file,
// say) is refused with the WARN of every unusable path, and left as it was.
TEST_F(QueryLogTest, RefusesFilesOfAnotherUserOrWithSeveralLinks) {
  const std::string self = std::to_string(geteuid());
  struct Case {
    const char* name;
    bool needs_root;  // chown to another user
    std::function<void(const std::string&)> plant;
    std::string why;  // after "open <path>: "
  };
  const Case cases[] = {
      {"another user's file, mode 0666", true,
       [](const std::string& p) {
         std::ofstream(p) << "precious\n";
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
       },
       "owned by uid 65534, not by this process's user (uid " + self + ")"},
      {"hard link to a file elsewhere", false,
       [this](const std::string& p) {
         std::ofstream(Path("authorized_keys")) << "precious\n";
         ASSERT_EQ(::link(Path("authorized_keys").c_str(), p.c_str()), 0);
       },
       "has 2 links; only a file with one link is appended to"},
  };
  const bool root = geteuid() == 0;
  int n = 0;
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    const std::string path = Path("q" + std::to_string(n++) + ".csv");
    c.plant(path);
    testsupport::LogCapture logs;
    EXPECT_EQ(OpenCsvWriter(path, 4096), nullptr);
    EXPECT_TRUE(logs.HasLine("WARN", "couldn't open " + path + " to log queries: open " + path + ": " + c.why + "\n"));
    EXPECT_EQ(ReadFile(path), "precious\n");
  }
  if (!root) GTEST_SKIP() << "not root: a file of another user cannot be made here (chown needs root)";
}

TEST_F(QueryLogTest, OpenCsvWriterWarnsWhenTheFileCannotBeOpened) {
  testsupport::LogCapture logs;
  EXPECT_EQ(OpenCsvWriter(Path("missing/q.csv"), 4096), nullptr);
  EXPECT_TRUE(logs.HasLine("WARN", "couldn't open " + Path("missing/q.csv") + " to log queries: open "));
  EXPECT_NE(OpenCsvWriter(Path("q.csv"), 4096), nullptr);
}

// The flusher writes the rows at every tick of the hub and leaves when the
// hub stops, as the run loop runs it.
TEST_F(QueryLogTest, FlusherWritesAtEveryTick) {
  rt::ManualClock& clock = LastingClock(At(1700000000));
  auto hub = polytick::New(seconds(1), seconds(1), clock);
  const std::string path = Path("q.csv");
  auto ql = OpenCsvWriter(path, 4096);
  ASSERT_NE(ql, nullptr);
  auto sub = hub->Subscribe(kCsvWriterName);
  rt::Chan<rt::WallTime>& ticks = sub->C();
  std::thread flusher([&] {
    FlushQueryLog(*ql, ticks);
    sub->Unsubscribe();
  });
  ql->LogQuery(Event(1, "select 1", "SELECT 1"));
  EXPECT_EQ(ReadFile(path), "");
  clock.AwaitSleepers(1);
  clock.Advance(seconds(1));  // the hub aligns its ticks first
  clock.AwaitSleepers(1);
  clock.Advance(seconds(1));
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (ReadFile(path).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_NE(ReadFile(path).find(",1,select 1,SELECT 1\n"), std::string::npos);
  hub->Stop();
  flusher.join();
  EXPECT_FALSE(hub->FinishCh()->recv()) << "the flusher has left the hub";
  ql->Close();
}

// Rows buffered when the process ends through rt::Exit are written.
TEST_F(QueryLogTest, ExitPathFlushes) {
  const std::string path = Path("q.csv");
  auto ql = OpenQueryLog(path, 4096).value();
  ql->LogQuery(Event(1, "select 1", "SELECT 1"));
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> status;
  rt::SetExitFuncForTest([&](int s) {
    std::lock_guard<std::mutex> lk(mu);
    status = s;
    cv.notify_all();
  });
  std::thread([] { rt::Exit(3); }).detach();  // parks for good, as a real exit would
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return status.has_value(); });
  }
  rt::SetExitFuncForTest(nullptr);
  EXPECT_EQ(*status, 3);
  EXPECT_NE(ReadFile(path).find(",1,select 1,SELECT 1\n"), std::string::npos);
}

// A sink that fails every write.
struct FailingSink : csv::Sink {
  rt::Error WriteAll(std::string_view) override { return rt::Error::New("write: no space left on device"); }
};

TEST_F(QueryLogTest, FailuresAreWarnedAtMostOncePerMinute) {
  testsupport::LogCapture logs;
  rt::ManualClock clock(At(1700000000));
  QueryLog ql("q.csv", std::make_unique<FailingSink>(), 120, clock);  // room for two rows
  ql.LogQuery(Event(7, "select 1", "SELECT 1"));
  ql.Flush();
  ql.Flush();  // nothing buffered: nothing fails
  ql.LogQuery(Event(8, "select 1", "SELECT 1"));
  ql.LogQuery(Event(9, "select 1", "SELECT 1"));
  ql.LogQuery(Event(10, "select 1", "SELECT 1"));  // the buffer must go first, and fails
  EXPECT_EQ(logs.Count("[WARN]"), 1);
  EXPECT_TRUE(logs.HasLine("WARN", "couldn't write the query log q.csv: write: no space left on device"));
  EXPECT_TRUE(logs.HasLine("DEBUG", "Couldn't log query 10: write: no space left on device"));
  clock.Advance(std::chrono::minutes(1));
  ql.Flush();
  EXPECT_EQ(logs.Count("[WARN]"), 2);
}

// A write cut short by the file-size limit leaves whole rows only: the
// part written is cut back off. Runs in a child process, which alone gets
// the limit.
TEST_F(QueryLogTest, ShortWriteLeavesWholeRows) {
  const std::string path = Path("q.csv");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl {
      150, 150
    };
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(10);
    auto r = OpenQueryLog(path, 100);
    if (!r.ok()) ::_exit(11);
    for (uint64_t id = 1; id <= 10; ++id) {
      (*r)->LogQuery(Event(id, "select x", "SELECT 'a fairly long text'"));
      (*r)->Flush();
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string got = ReadFile(path);
  const std::string row = got.substr(0, got.find('\n') + 1);
  ASSERT_GT(row.size(), 1u);
  EXPECT_LE(got.size(), 150u);
  EXPECT_EQ(got.size() % row.size(), 0u) << got;
  EXPECT_EQ(got.size() / row.size(), 150 / row.size());
}

}  // namespace
}  // namespace qx::queryagent
