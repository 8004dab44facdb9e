#include "log/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/exit.h"
#include "core/runtime/task.h"
#include "log/logfile/logfile.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace qx::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Keeps every finished line for the test to read.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lk(mu);
    return std::move(lines);
  }
};
class CaptureOutput : public Output {
 public:
  explicit CaptureOutput(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
  void WriteLine(const std::string& line) override {
    std::lock_guard<std::mutex> lk(c_->mu);
    c_->lines.push_back(line);
  }

 private:
  std::shared_ptr<Captured> c_;
};
class StderrOut : public Output {
 public:
  void WriteLine(const std::string& line) override { (void)!::write(2, line.data(), line.size()); }
  bool WritesToStandardError() override { return true; }
};

// Standard error goes to a file (appended to) while this lives.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : saved_(::dup(2)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

std::string Pid() { return std::to_string(getpid()); }

// 2023-11-03 08:26:40 UTC, which is 13:56:40 in the five-and-a-half hours
// east zone the tests run in: the header shows local time.
const rt::WallTime kStart{seconds(1699000000)};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "XST-5:30", 1);
    tzset();
    SetOutput(std::make_unique<CaptureOutput>(cap_));
    SetHeaderSwitches(true, true, false);
    SetLevel(INFO);
    SetClock(&clock_);
  }
  void TearDown() override {
    SetOutput(std::make_unique<StderrOut>());
    SetClock(nullptr);
    SetLevel(INFO);
    SetHeaderSwitches(true, true, false);
  }
  std::string TempFile(const std::string& content) {
    std::string path = Dir() + "/in" + std::to_string(++files_);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Copies the file through WriteStream and waits for the copying task to end.
  std::vector<std::string> CopyFile(const std::string& path, LogLevel level, const std::string& prefix) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    WriteStream(level, fd, prefix)->recv();
    ::close(fd);
    return cap_->Take();
  }

  std::shared_ptr<Captured> cap_ = std::make_shared<Captured>();
  rt::ManualClock clock_{kStart};
  // Made when a test first asks for it: a death test's child runs SetUp
  // and exits without TearDown, and would leave its directory behind.
  const std::string& Dir() {
    if (!dir_) dir_.emplace("qx-log");
    return dir_->path();
  }
  std::optional<qx::testsupport::TempDir> dir_;
  int files_ = 0;
};

TEST_F(LogTest, LineLayoutFollowsTheConfiguredLevel) {
  const std::string stamp = "2023/11/03 13:56:40 ";
  const std::string pid = "pid[" + Pid() + "] ";

  SetLevel(INFO);
  Printf("hello %d", 5);
  Warn("a", 1, 2, "b");
  Println("x", 3);
  Debugf("suppressed %d", 1);
  Write(VERBOSE, "suppressed");
  Write(ERROR, "err");
  EXPECT_EQ(cap_->Take(), (std::vector<std::string>{
                              stamp + "[INFO] " + pid + "hello 5\n",
                              stamp + "[WARN] " + pid + "a1 2b\n",
                              stamp + "[INFO] " + pid + "x 3\n",
                              stamp + "[ERROR] " + pid + "err\n",
                          }));

  SetLevel(WARN);  // below INFO: no process id
  Warnf("careful");
  Print("suppressed");
  EXPECT_EQ(cap_->Take(), std::vector<std::string>{stamp + "[WARN] careful\n"});

  SetLevel(SOURCE);
  EXPECT_EQ(CurrentLevel(), DEBUG);
  const int line = __LINE__ + 1;
  Debugf("where %s", "here");
  Writef(VERBOSE, "v");
  const std::string src = "log_test.cc:" + std::to_string(line) + ": ";
  const std::string src2 = "log_test.cc:" + std::to_string(line + 1) + ": ";
  EXPECT_EQ(cap_->Take(), (std::vector<std::string>{
                              stamp + src + "[DEBUG] " + pid + "where here\n",
                              stamp + src2 + "[VERBOSE] " + pid + "v\n",
                          }));

  SetLevel(DEBUG);  // any level but SOURCE switches the position off again
  Debug("plain");
  EXPECT_EQ(cap_->Take(), std::vector<std::string>{stamp + "[DEBUG] " + pid + "plain\n"});
}

TEST_F(LogTest, LevelsAreClampedAndDisabledWritesOnlyLevelZero) {
  struct Case {
    LogLevel set, want;
  };
  for (Case c : {Case{9, DEBUG}, Case{7, DEBUG}, Case{-1, DISABLED}, Case{3, WARN}}) {
    SetLevel(c.set);
    EXPECT_EQ(CurrentLevel(), c.want) << "SetLevel(" << c.set << ")";
  }
  SetLevel(-1);
  Write(DISABLED, "always");
  Write(FATAL, "never");
  Warn("never");
  EXPECT_EQ(cap_->Take(), std::vector<std::string>{"2023/11/03 13:56:40 [DISABLED] always\n"});

  EXPECT_EQ(LevelString(0), "DISABLED");
  EXPECT_EQ(LevelString(7), "SOURCE");
  EXPECT_THROW(LevelString(8), std::exception);
  EXPECT_THROW(LevelString(-1), std::exception);
}

TEST_F(LogTest, OutputTextAddsOnlyTheHeaders) {
  SetLevel(SOURCE);
  const int line = __LINE__ + 1;
  OutputText("[FATAL] pid[1] input\n");
  EXPECT_EQ(cap_->Take(), std::vector<std::string>{"2023/11/03 13:56:40 log_test.cc:" + std::to_string(line) +
                                                   ": [FATAL] pid[1] input\n"});
}

TEST_F(LogTest, FatalExitsWithStatusOneAfterWriting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fatal = [](LogLevel level, auto fn) {
    SetOutput(std::make_unique<StderrOut>());
    SetLevel(level);
    fn();
  };
  EXPECT_EXIT(fatal(INFO, [] { Fatalf("bad %s", "value"); }), ::testing::ExitedWithCode(1),
              "^2023/11/03 13:56:40 \\[FATAL\\] pid\\[[0-9]+\\] bad value\n$");
  EXPECT_EXIT(fatal(WARN, [] { Fatalln("bad", 2); }), ::testing::ExitedWithCode(1),
              "^2023/11/03 13:56:40 \\[FATAL\\] bad 2\n$");
}

// A log level of 0 or below (the API may set it) silences the log, but never
// the reason the process ends: each fatal family still writes its line to
// standard error, whatever the output, and nothing else reaches the log.
TEST_F(LogTest, FatalAtDisabledStillReachesStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool logOnStderr;
    void (*fn)();
  };
  const Case cases[] = {
      {"Fatalf, log elsewhere", false, [] { Fatalf("bad %s", "value"); }},
      {"Fatal, log elsewhere", false, [] { Fatal("bad value"); }},
      {"Fatalln, log on standard error", true, [] { Fatalln("bad value"); }},
      {"OutputFatalText, log elsewhere", false, [] {
         OutputFatalText("[FATAL] bad value\n");
         std::exit(1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          if (c.logOnStderr) SetOutput(std::make_unique<StderrOut>());
          SetLevel(-1);
          c.fn();
        },
        ::testing::ExitedWithCode(1), "^2023/11/03 13:56:40 \\[FATAL\\] bad value\n$");
  }
  // The log itself stays silent.
  SetLevel(DISABLED);
  const std::string err = Dir() + "/stderr";
  {
    StderrToFile redirect(err);
    OutputFatalText("[FATAL] bad value\n");
  }
  EXPECT_TRUE(cap_->Take().empty());
  EXPECT_EQ(Read(err), "2023/11/03 13:56:40 [FATAL] bad value\n");
}

// The three fatal families, each writing the text "bad value".
const std::pair<const char*, void (*)()> kFatalFamilies[] = {
    {"Fatalf", [] { Fatalf("bad %s", "value"); }},
    {"Fatal", [] { Fatal("bad value"); }},
    {"Fatalln", [] { Fatalln("bad", "value"); }},
};

// A fatal line that cannot be written (a blocked terminal, pipe or syslog)
// still ends the process with status 1, once the exit's guard has passed.
TEST_F(LogTest, FatalEndsTheProcessWhenItsLineBlocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [name, fn] : kFatalFamilies) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(
        {
          auto* clock = new rt::ManualClock();
          rt::SetExitGuardClockForTest(clock);
          SetOutput(std::make_unique<testsupport::BlockedLogOutput>());
          SetLevel(INFO);
          rt::Go("fatal", fn);
          // The guard is armed before the line; without one, fail soon.
          for (int i = 0; i < 20000 && clock->Sleepers() < 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (clock->Sleepers() < 1) std::_Exit(3);
          clock->Advance(rt::kExitGuardDelay);
          // The guard's exit, on a thread of its own, ends the process.
          std::this_thread::sleep_for(std::chrono::seconds(60));
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(1), "");
  }
}

// A unix datagram socket standing in for the syslog service.
class SyslogServer {
 public:
  explicit SyslogServer(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path_;
    timeval tv{5, 0};  // a lost record fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~SyslogServer() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Recv() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<nothing>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_;
};

TEST_F(LogTest, SyslogRecordsOnATestSocket) {
  const std::string path = Dir() + "/syslog.sock";
  const std::string pid = Pid();
  {
    SyslogServer srv(path);
    ASSERT_FALSE(UseSyslog("qx-cassa-query_42", path));
    Printf("hello %s", "there");
    EXPECT_EQ(srv.Recv(), "<6>Nov  3 13:56:40 qx-cassa-query_42[" + pid + "]: [INFO] pid[" + pid + "] hello there\n");

    // Every level goes with priority 6; the source position stays available.
    clock_.Advance(seconds(7 * 86400));
    SetLevel(SOURCE);
    const int line = __LINE__ + 1;
    Warnln("warned");
    EXPECT_EQ(srv.Recv(), "<6>Nov 10 13:56:40 qx-cassa-query_42[" + pid + "]: log_test.cc:" + std::to_string(line) +
                              ": [WARN] pid[" + pid + "] warned\n");
  }
  // The service restarts on the same path: the next line reconnects.
  SyslogServer again(path);
  SetLevel(WARN);
  Warn("after restart");
  EXPECT_EQ(again.Recv(), "<6>Nov 10 13:56:40 qx-cassa-query_42[" + pid + "]: [WARN] after restart\n");
  EXPECT_TRUE(cap_->Take().empty());
}

// A syslog service that stops reading: once its queue is full, a line is
// lost after the send time-out instead of holding the logger (and every task
// that logs) for good. The service reads again: lines go through again.
TEST_F(LogTest, SyslogThatStopsReadingLosesLinesInsteadOfHoldingTheLog) {
  int qlen = 0;
  std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> qlen;
  if (qlen <= 0 || qlen > 64) GTEST_SKIP() << "a datagram queue of " << qlen << " takes too long to fill";
  const std::string path = Dir() + "/stalled.sock";
  auto srv = std::make_unique<SyslogServer>(path);
  ASSERT_FALSE(UseSyslog("tag", path));
  const int lines = qlen + 3;  // the last ones find the queue full
  std::thread writer([&] {
    for (int i = 0; i < lines; ++i) Printf("line %d", i);
  });
  auto done = rt::MakeChan<rt::Unit>(1);
  std::thread waiter([&] {
    writer.join();
    done->send({});
  });
  const bool returned = done->recv_for(std::chrono::seconds(60)).has_value();
  EXPECT_TRUE(returned) << "the logger waits on the stalled service";
  if (!returned) srv.reset();  // closing the service wakes the writer, so the test ends
  waiter.join();
  if (!returned) return;
  EXPECT_NE(srv->Recv().find("] line 0\n"), std::string::npos);
  Printf("after");  // there is room for one line now
  bool after = false;
  for (int i = 0; i <= lines && !after; ++i) after = srv->Recv().ends_with("] after\n");
  EXPECT_TRUE(after) << "the line written once the service read again";
}

TEST_F(LogTest, SyslogUnreachableKeepsTheOldOutput) {
  const std::string path = Dir() + "/nobody.sock";
  auto err = UseSyslog("tag", path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.String().find(path), std::string::npos) << err.String();
  Print("still here");
  EXPECT_EQ(cap_->Take(), std::vector<std::string>{"2023/11/03 13:56:40 [INFO] pid[" + Pid() + "] still here\n"});
}

TEST_F(LogTest, UseLogfileWritesAndRotatesByTheLogClock) {
  const std::string path = Dir() + "/qx-cassa-query_42.log";
  logfile::Options o{.MaxSize = 100, .MaxBackups = 1};
  ASSERT_FALSE(UseLogfile(path, &o));
  SetLevel(WARN);
  Warn("first line of forty bytes ...");
  Warn("second line, which rotates");
  EXPECT_EQ(Read(path + ".20231103.0826"), "2023/11/03 13:56:40 [WARN] first line of forty bytes ...\n");
  EXPECT_EQ(Read(path), "2023/11/03 13:56:40 [WARN] second line, which rotates\n");

  auto err = UseLogfile(Dir() + "/none/x.log", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "open " + Dir() + "/none/x.log: no such file or directory");
  Warn("kept");
  EXPECT_EQ(Read(path), "2023/11/03 13:56:40 [WARN] second line, which rotates\n"
                        "2023/11/03 13:56:40 [WARN] kept\n");

  // Backups follow the log's clock of the moment, also one set later.
  rt::ManualClock later{kStart + std::chrono::hours(24)};
  SetClock(&later);
  Warn("a last line long enough to rotate");
  EXPECT_EQ(Read(path + ".20231104.0826"), "2023/11/03 13:56:40 [WARN] second line, which rotates\n"
                                           "2023/11/03 13:56:40 [WARN] kept\n");
  SetClock(&clock_);
}

// What an operator at the terminal sees while the log goes to a file or to
// syslog: every FATAL line, once and as the log has it, and nothing else.
TEST_F(LogTest, FatalLinesAlsoGoToStandardErrorWhenTheLogGoesElsewhere) {
  const std::string stamp = "2023/11/03 13:56:40 ";
  const std::string pid = "pid[" + Pid() + "] ";
  auto writeEveryKind = [] {
    Print("info");
    Warn("warn");
    Write(ERROR, "error");
    OutputText("[X] plain");
    Write(FATAL, "fatal through Write");
    OutputFatalText("[FATAL] pid[1] status-coded\n");
  };
  const std::vector<std::string> all = {
      stamp + "[INFO] " + pid + "info\n",        stamp + "[WARN] " + pid + "warn\n",
      stamp + "[ERROR] " + pid + "error\n",      stamp + "[X] plain\n",
      stamp + "[FATAL] " + pid + "fatal through Write\n", stamp + "[FATAL] pid[1] status-coded\n",
  };
  auto joined = [](const std::vector<std::string>& lines, size_t from) {
    std::string s;
    for (size_t i = from; i < lines.size(); ++i) s += lines[i];
    return s;
  };

  // Elsewhere (a capture standing in for a file or syslog): the fatal ones once more.
  const std::string err1 = Dir() + "/stderr1";
  {
    StderrToFile redirect(err1);
    writeEveryKind();
  }
  EXPECT_EQ(cap_->Take(), all);
  EXPECT_EQ(Read(err1), joined(all, 4));

  // The log on standard error: every line once.
  const std::string err2 = Dir() + "/stderr2";
  {
    StderrToFile redirect(err2);
    SetOutput(nullptr);
    writeEveryKind();
  }
  EXPECT_EQ(Read(err2), joined(all, 0));

  // A log file, with standard error appended to that same file: once.
  const std::string logPath = Dir() + "/qx-cassa-query_42.log";
  ASSERT_FALSE(UseLogfile(logPath, nullptr));
  {
    StderrToFile redirect(logPath);
    writeEveryKind();
  }
  EXPECT_EQ(Read(logPath), joined(all, 0));

  // At DISABLED no FATAL line is written anywhere.
  const std::string err3 = Dir() + "/stderr3";
  SetOutput(std::make_unique<CaptureOutput>(cap_));
  SetLevel(DISABLED);
  {
    StderrToFile redirect(err3);
    Write(FATAL, "unseen");
  }
  EXPECT_TRUE(cap_->Take().empty());
  EXPECT_EQ(Read(err3), "");
}

// The fatal families end the process: with the log elsewhere (the
// fixture's capture), their line still reaches standard error.
TEST_F(LogTest, FatalFamiliesReachStandardErrorWhenTheLogGoesElsewhere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [name, fn] : kFatalFamilies) {
    SCOPED_TRACE(name);
    EXPECT_EXIT(fn(), ::testing::ExitedWithCode(1), "^2023/11/03 13:56:40 \\[FATAL\\] pid\\[[0-9]+\\] bad value\n$");
  }
}

TEST_F(LogTest, ManyTasksNeverInterleaveLines) {
  const std::string path = Dir() + "/many.log";
  ASSERT_FALSE(UseLogfile(path, nullptr));
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Printf("task %d line %d %s", t, i, std::string(100 + t * 50, 'x'));
    });
  }
  for (auto& t : ts) t.join();
  std::istringstream in(Read(path));
  const std::string head = "2023/11/03 13:56:40 [INFO] pid[" + Pid() + "] task ";
  std::vector<int> next(kThreads, 0);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line.substr(0, 80);
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(line.c_str() + head.size(), "%d line %d %n", &t, &i, &used), 2) << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    EXPECT_EQ(i, next[t]++);
    EXPECT_EQ(line.substr(head.size() + static_cast<size_t>(used)), std::string(100 + t * 50, 'x'));
    ++n;
  }
  EXPECT_EQ(n, kThreads * kLines);
}

TEST_F(LogTest, WriteStreamCopiesLines) {
  const std::string pid = "pid[" + Pid() + "] ";
  const std::string stamp = "2023/11/03 13:56:40 ";
  std::string f = TempFile("one\r\ntwo\n\nlast without break");
  EXPECT_EQ(CopyFile(f, WARN, "(stdout)"), (std::vector<std::string>{
                                                stamp + "[WARN] " + pid + "(stdout)  one\n",
                                                stamp + "[WARN] " + pid + "(stdout)  two\n",
                                                stamp + "[WARN] " + pid + "(stdout)  \n",
                                                stamp + "[WARN] " + pid + "(stdout)  last without break\n",
                                            }));
  EXPECT_EQ(CopyFile(f, WARN, ""), (std::vector<std::string>{
                                        stamp + "[WARN] " + pid + "one\n",
                                        stamp + "[WARN] " + pid + "two\n",
                                        stamp + "[WARN] " + pid + "\n",
                                        stamp + "[WARN] " + pid + "last without break\n",
                                    }));
  // Below the configured level nothing is copied, and the stream is still read to its end.
  EXPECT_TRUE(CopyFile(f, DEBUG, "(stderr)").empty());
}

TEST_F(LogTest, WriteStreamLongLinesAndReadErrors) {
  SetLevel(WARN);  // shorter lines to compare
  const std::string stamp = "2023/11/03 13:56:40 ";
  const std::string longest(kMaxStreamLine, 'x');
  auto errors = [&](const std::string& err) {
    std::vector<std::string> want(5, stamp + "[ERROR] error in log stream scanner: " + err + "\n");
    want.push_back(stamp + "[ERROR] too many errors reading stream: " + err + "\n");
    return want;
  };

  // The longest line fits, also as the last line of the stream.
  auto got = CopyFile(TempFile(longest + "\n" + longest), WARN, "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], stamp + "[WARN] " + longest + "\n");
  EXPECT_EQ(got[1], got[0]);

  // One byte more (a carriage return counts) ends the copying; lines before it are copied.
  for (const std::string& too_long : {longest + "x\n", longest + "\r\n", longest + "x"}) {
    std::vector<std::string> want = {stamp + "[WARN] (stderr)  a\n", stamp + "[WARN] (stderr)  b\n"};
    for (auto& l : errors("token too long")) want.push_back(l);
    EXPECT_EQ(CopyFile(TempFile("a\nb\n" + too_long + "after\n"), WARN, "(stderr)"), want);
  }

  // A descriptor that cannot be read gives the same five-and-one pattern.
  int fd = ::open(Dir().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  WriteStream(WARN, fd, "(stdout)")->recv();
  ::close(fd);
  EXPECT_EQ(cap_->Take(), errors("read fd " + std::to_string(fd) + ": is a directory"));
}

// A stream that floods the copier: what reaches the log is bounded by the
// budget, escaped so that no line carries a control character or a byte
// that is not UTF-8, and the dropped lines are counted in one line at the
// end of the stream.
TEST_F(LogTest, WriteStreamIsEscapedAndBounded) {
  SetLevel(WARN);  // no pid part: the lengths below are exact
  std::string raw;
  for (int b = 0; b < 256; ++b) {
    if (b != '\n') raw += static_cast<char>(b);
  }
  std::string flood;
  constexpr int kLines = 2000;
  for (int i = 0; i < kLines; ++i) flood += raw + "\n";
  auto got = CopyFile(TempFile(flood), WARN, "(stdout)");

  const std::string stamp = "2023/11/03 13:56:40 [WARN] ";
  const std::string escaped = "(stdout)  " + gofmt::EscapeUnprintable(raw);
  ASSERT_GE(got.size(), 2u);
  const size_t copied = got.size() - 1;
  // The budget lets lines through while it is above zero: the burst's worth.
  const size_t cost = escaped.size() + kStreamLineCost;
  EXPECT_EQ(copied, (kStreamBurstBytes + cost - 1) / cost);
  for (size_t i = 0; i < copied; ++i) EXPECT_EQ(got[i], stamp + escaped + "\n") << i;
  EXPECT_EQ(got.back(), stamp + "(stdout)  dropped " + std::to_string(kLines - copied) + " lines (" +
                            std::to_string((kLines - copied) * raw.size()) +
                            " bytes) over the limit of 4096 bytes a second\n");
  for (const auto& l : got) {
    for (size_t i = 0; i + 1 < l.size(); ++i) {
      ASSERT_TRUE(static_cast<unsigned char>(l[i]) >= 0x20 && l[i] != 0x7f) << "byte " << i << " of " << l;
    }
  }
}

// The budget starts full, fills at its rate up to the burst, lets a cost
// through while it is above zero (going below zero by it) and refuses
// anything while it is at or below zero.
TEST(StreamBudget, FillsAtItsRateAndGoesIntoDebtByOneLine) {
  const rt::WallTime t0{seconds(100)};
  StreamBudget b(1000, 100, t0);
  struct Step {
    double at;  // seconds after t0
    size_t cost;
    bool taken;
  } steps[] = {
      {0, 600, true},    // 400 left
      {0, 600, true},    // -200: a cost larger than what is left still goes
      {0, 1, false},     // nothing while at or below zero
      {1, 1, false},     // -100
      {2.5, 50, true},   // +50 -> 50, then 0
      {2.5, 1, false},
      {100, 2000, true},  // filled to the burst only: 1000, then -1000
      {109, 1, false},    // -100
      {110.5, 1, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    const auto now = t0 + std::chrono::duration_cast<rt::WallTime::duration>(std::chrono::duration<double>(s.at));
    EXPECT_EQ(b.Take(s.cost, now), s.taken);
  }
}

}  // namespace
}  // namespace qx::log
