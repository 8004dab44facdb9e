#include "log/logfile/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace qx::logfile {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;

// 2023-11-14 22:13:20 UTC
const rt::WallTime kStart{seconds(1700000000)};

class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override { live_ = dir_ + "/agent_7.log"; }

  std::unique_ptr<logFileWriter> Open(Options o) {
    auto [w, err] = New(live_, o, &clock_);
    EXPECT_NE(w, nullptr) << err.String();
    return std::move(w);
  }
  void MustWrite(logFileWriter& w, const std::string& s) {
    auto [n, err] = w.Write(s);
    EXPECT_EQ(n, s.size()) << err.String();
  }
  // Names in the directory other than the live file, sorted.
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (n != "agent_7.log") out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // An empty log directory, then plant() puts something at the live name.
  void Replant(const std::function<void()>& plant) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    plant();
  }
  void Touch(const std::string& name, const std::string& content = "old") {
    std::ofstream(dir_ + "/" + name) << content;
  }

  qx::testsupport::TempDir tmp_{"qx-logfile"};
  std::string dir_ = tmp_.path(), live_;
  rt::ManualClock clock_{kStart};
};

TEST_F(LogfileTest, RotationsWithinOneMinuteAreNumbered) {
  auto w = Open({.MaxSize = 10, .MaxBackups = 0});
  MustWrite(*w, "0123456789");  // exactly the limit: no rotation
  EXPECT_TRUE(Backups().empty());
  MustWrite(*w, "abc");
  MustWrite(*w, "0123456789");
  MustWrite(*w, "x");
  EXPECT_EQ(Backups(), (std::vector<std::string>{"agent_7.log.20231114.2213", "agent_7.log.20231114.2213.1",
                                                 "agent_7.log.20231114.2213.2"}));
  EXPECT_EQ(Read(live_ + ".20231114.2213"), "0123456789");
  EXPECT_EQ(Read(live_ + ".20231114.2213.1"), "abc");
  EXPECT_EQ(Read(live_ + ".20231114.2213.2"), "0123456789");
  EXPECT_EQ(Read(live_), "x");

  // A new minute starts again without a number.
  clock_.Advance(minutes(1));
  MustWrite(*w, "0123456789");
  EXPECT_EQ(Read(live_ + ".20231114.2214"), "x");
  EXPECT_EQ(Read(live_), "0123456789");
}

TEST_F(LogfileTest, WriteLargerThanTheLimitRotatesEvenAnEmptyFile) {
  auto w = Open({.MaxSize = 5, .MaxBackups = 0});
  MustWrite(*w, "ABCDEFGH");
  EXPECT_EQ(Backups(), std::vector<std::string>{"agent_7.log.20231114.2213"});
  EXPECT_EQ(Read(live_ + ".20231114.2213"), "");
  EXPECT_EQ(Read(live_), "ABCDEFGH");
  MustWrite(*w, "z");
  EXPECT_EQ(Read(live_ + ".20231114.2213.1"), "ABCDEFGH");
  EXPECT_EQ(Read(live_), "z");
}

TEST_F(LogfileTest, SizeLimitZeroNeverRotates) {
  auto w = Open({.MaxSize = 0, .MaxBackups = 1});
  for (int i = 0; i < 100; ++i) MustWrite(*w, std::string(1000, 'q'));
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(fs::file_size(live_), 100000u);
}

TEST_F(LogfileTest, PruningKeepsTheNewestBackups) {
  const std::vector<std::string> existing = {
      "agent_7.log.20231110.1200",     "agent_7.log.20231110.1200.2", "agent_7.log.20231110.1200.10",
      "agent_7.log.20231112.0000",     "agent_7.log.20231113.0000",
  };
  // Never counted nor deleted: they do not look like our backups.
  const std::vector<std::string> foreign = {"agent_7.log.20231101.0000.gz", "agent_7.log.2023110.10000",
                                            "other.log.20231101.0000"};
  const std::string made = "agent_7.log.20231114.2213";
  struct Case {
    int max_backups;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {1, {made}},
      // Oldest goes first; a larger index is newer (10 after 2).
      {4, {"agent_7.log.20231110.1200.10", "agent_7.log.20231112.0000", "agent_7.log.20231113.0000", made}},
      {5,
       {"agent_7.log.20231110.1200.10", "agent_7.log.20231110.1200.2", "agent_7.log.20231112.0000",
        "agent_7.log.20231113.0000", made}},
      {6, {}},  // room left: nothing deleted
      {0, {}},  // no limit: nothing deleted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("MaxBackups " + std::to_string(c.max_backups));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (auto& n : existing) Touch(n);
    for (auto& n : foreign) Touch(n);
    auto w = Open({.MaxSize = 4, .MaxBackups = c.max_backups});
    MustWrite(*w, "live");
    MustWrite(*w, "next");
    std::vector<std::string> want = c.kept;
    if (want.empty()) {
      want = existing;
      want.push_back(made);
    }
    want.insert(want.end(), foreign.begin(), foreign.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Backups(), want);
    EXPECT_EQ(Read(dir_ + "/" + made), "live");
  }
}

TEST_F(LogfileTest, RestartInTheSameMinuteContinuesTheNumbering) {
  Touch("agent_7.log.20231114.2213");
  Touch("agent_7.log.20231114.2213.3");
  auto w = Open({.MaxSize = 3, .MaxBackups = 0});
  MustWrite(*w, "abc");
  MustWrite(*w, "d");
  EXPECT_EQ(Read(live_ + ".20231114.2213.4"), "abc");
  EXPECT_EQ(Read(live_ + ".20231114.2213.3"), "old");
}

TEST_F(LogfileTest, FileMovedOrDeletedUnderneathIsReopened) {
  auto w = Open({.MaxSize = 100, .MaxBackups = 2});
  MustWrite(*w, "a\n");
  ASSERT_EQ(rename(live_.c_str(), (dir_ + "/moved").c_str()), 0);
  MustWrite(*w, "b\n");
  EXPECT_EQ(Read(dir_ + "/moved"), "a\n");
  EXPECT_EQ(Read(live_), "b\n");

  ASSERT_EQ(unlink(live_.c_str()), 0);
  MustWrite(*w, "c\n");
  EXPECT_EQ(Read(live_), "c\n");
  EXPECT_EQ(Backups(), std::vector<std::string>{"moved"});  // nothing rotated

  // Replaced by another file under the same name: written to the new one.
  ASSERT_EQ(unlink(live_.c_str()), 0);
  std::ofstream(live_) << "other\n";
  MustWrite(*w, "d\n");
  EXPECT_EQ(Read(live_), "other\nd\n");
}

TEST_F(LogfileTest, OpenFailures) {
  auto missing = New(dir_ + "/missing/x.log", {}, &clock_);
  EXPECT_EQ(*missing, nullptr);
  EXPECT_EQ(missing.err().String(), "open " + dir_ + "/missing/x.log: no such file or directory");

  // The live file's directory vanishes: the line is lost, the next write tries again.
  fs::create_directory(dir_ + "/sub");
  std::string path = dir_ + "/sub/x.log";
  auto w = std::move(*New(path, {}, &clock_));
  ASSERT_NE(w, nullptr);
  fs::remove_all(dir_ + "/sub");
  auto lost = w->Write("lost\n");
  EXPECT_EQ(*lost, 0u);
  EXPECT_EQ(lost.err().String(), "open " + path + ": no such file or directory");
  fs::create_directory(dir_ + "/sub");
  EXPECT_EQ(*w->Write("kept\n"), 5u);
  EXPECT_EQ(Read(path), "kept\n");

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077 & ~0040, 0u) << "no access beyond owner and group read";
}

// What someone with write access to the log directory may leave at the live
// name: the agent (root) must neither follow it nor block on it.
TEST_F(LogfileTest, PlantedFilesAtTheLiveNameAreRefused) {
  const std::string victim = dir_ + "/victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* error;  // after "open <live>: "
  };
  const Case cases[] = {
      {"link to a missing file", [&] { ASSERT_EQ(symlink(victim.c_str(), live_.c_str()), 0); },
       "is a symbolic link"},
      {"link to an existing file",
       [&] {
         std::ofstream(victim) << "precious\n";
         ASSERT_EQ(symlink(victim.c_str(), live_.c_str()), 0);
       },
       "is a symbolic link"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(live_.c_str(), 0600), 0); }, "no such device or address"},
      {"directory", [&] { fs::create_directory(live_); }, "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replant(c.plant);
    auto w = New(live_, {}, &clock_);
    EXPECT_EQ(*w, nullptr);
    EXPECT_EQ(w.err().String(), "open " + live_ + ": " + c.error);
    EXPECT_FALSE(fs::exists(victim) && Read(victim) != "precious\n") << "the link's target was written";
    EXPECT_TRUE(fs::exists(victim) == (std::string(c.name) == "link to an existing file"))
        << "created through the link";
  }

  // A FIFO with a reader opens, and is still refused: lines go to regular files only.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  ASSERT_EQ(mkfifo(live_.c_str(), 0600), 0);
  const int reader = ::open(live_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto w = New(live_, {}, &clock_);
  EXPECT_EQ(*w, nullptr);
  EXPECT_EQ(w.err().String(), "open " + live_ + ": not a regular file");
  ::close(reader);

  // Planted after start-up, while the writer has the file open: the next
  // line notices the swap and refuses the link instead of following it.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  auto good = Open({});
  MustWrite(*good, "a\n");
  ASSERT_EQ(unlink(live_.c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), live_.c_str()), 0);
  auto r = good->Write("b\n");
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(r.err().String(), "open " + live_ + ": is a symbolic link");
  EXPECT_FALSE(fs::exists(victim));
}

// A file at the live name that someone else owns (left world-writable for
// the agent to fill), or that is a hard link to a file elsewhere, would be
// appended to with root's rights: it is refused and left as it was, at
// start-up and when it replaces the live file later.
TEST_F(LogfileTest, FilesOfAnotherUserOrWithSeveralLinksAreRefused) {
  const std::string victim = dir_ + "/victim";
  const std::string self = std::to_string(geteuid());
  struct Case {
    const char* name;
    bool needs_root;  // chown to another user
    std::function<void()> plant;
    std::string error;  // after "open <live>: "
  };
  const Case cases[] = {
      {"another user's file, mode 0666", true,
       [&] {
         std::ofstream(live_) << "precious\n";
         ASSERT_EQ(chown(live_.c_str(), 65534, 65534), 0);
         ASSERT_EQ(chmod(live_.c_str(), 0666), 0);
       },
       "owned by uid 65534, not by this process's user (uid " + self + ")"},
      {"hard link to a file elsewhere", false,
       [&] {
         std::ofstream(victim) << "precious\n";
         ASSERT_EQ(link(victim.c_str(), live_.c_str()), 0);
       },
       "has 2 links; only a file with one link is appended to"},
  };
  const bool root = geteuid() == 0;
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    Replant(c.plant);
    auto w = New(live_, {}, &clock_);
    EXPECT_EQ(*w, nullptr);
    EXPECT_EQ(w.err().String(), "open " + live_ + ": " + c.error);
    EXPECT_EQ(Read(live_), "precious\n");

    // The same file swapped in under a writer that has the live file open.
    Replant([] {});
    auto good = Open({});
    MustWrite(*good, "a\n");
    ASSERT_EQ(unlink(live_.c_str()), 0);
    c.plant();
    auto r = good->Write("b\n");
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(r.err().String(), "open " + live_ + ": " + c.error);
    EXPECT_EQ(Read(live_), "precious\n");
  }
  if (!root) GTEST_SKIP() << "not root: a file of another user cannot be made here (chown needs root)";
}

TEST_F(LogfileTest, FailedRenameBacksOffInsteadOfRetryingEveryWrite) {
  auto w = Open({.MaxSize = 5, .MaxBackups = 0});
  MustWrite(*w, "12345");
  MustWrite(*w, "6");  // first rotation: .2213
  // Something occupies the next backup name: the rename fails.
  fs::create_directories(dir_ + "/agent_7.log.20231114.2213.1/keep");
  MustWrite(*w, "78901");
  MustWrite(*w, "A");  // rotation fails; the line still goes to the live file
  MustWrite(*w, "B");  // within the back-off: no new attempt (it would succeed as .2)
  clock_.Advance(rt::Duration(kRotateRetryDelay) - seconds(1));
  MustWrite(*w, "C");
  EXPECT_EQ(Backups(), (std::vector<std::string>{"agent_7.log.20231114.2213", "agent_7.log.20231114.2213.1"}));
  EXPECT_EQ(Read(live_), "678901ABC");

  clock_.Advance(seconds(1));
  MustWrite(*w, "D");
  EXPECT_EQ(Read(live_ + ".20231114.2214"), "678901ABC");
  EXPECT_EQ(Read(live_), "D");
}

TEST(LogfileNames, BackupSuffixes) {
  struct Case {
    const char* suffix;
    bool ok;
    const char* ts;
    int index;
  };
  const Case cases[] = {
      {"20231114.2213", true, "20231114.2213", 0},
      {"20231114.2213.7", true, "20231114.2213", 7},
      {"20231114.2213.0007", true, "20231114.2213", 7},
      {"20231114.2213.", false, "", 0},
      {"20231114.2213.gz", false, "", 0},
      {"20231114.2213.1.gz", false, "", 0},
      {"20231114.22134", false, "", 0},
      {"2023111.42213", false, "", 0},
      {"2023111a.2213", false, "", 0},
      {"20231114.2213.99999999999999999999", false, "", 0},  // index does not convert
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    auto b = ParseBackupSuffix(c.suffix);
    ASSERT_EQ(b.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(b->ts, c.ts);
    EXPECT_EQ(b->index, c.index);
  }
  EXPECT_EQ(RotationStamp(kStart), "20231114.2213");
  EXPECT_EQ(RotationStamp(rt::WallTime(seconds(1704067199))), "20231231.2359");
}

}  // namespace
}  // namespace qx::logfile
