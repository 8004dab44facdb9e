#include "agents/sys/locking/locking.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qx::locking {
namespace {

// Temporary directories of this process, removed when it ends (a lock
// held in them does not keep them alive).
std::vector<std::unique_ptr<qx::testsupport::TempDir>> g_temp_dirs;

std::string TempDir() {
  g_temp_dirs.push_back(std::make_unique<qx::testsupport::TempDir>("qx-locking-test"));
  return g_temp_dirs.back()->path();
}

// Runs fn in a child process and answers its exit status.
int InChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0: locked; 1: refused because another process holds it; 2: other outcome.
int TryLock(const std::string& dir, const std::string& base) {
  auto err = LockProcess(dir, base);
  if (!err) return 0;
  return err == ErrHeld() && err.String() == "resource temporarily unavailable" ? 1 : 2;
}

TEST(LockingTest, SecondProcessWithTheSameHostIdFails) {
  const std::string dir = TempDir() + "/lock/nested";
  ASSERT_FALSE(LockProcess(dir, "qx-cassa-query_42"));

  EXPECT_EQ(InChild([&] { return TryLock(dir, "qx-cassa-query_42"); }), 1);
  // Another host id uses another file.
  EXPECT_EQ(InChild([&] { return TryLock(dir, "qx-cassa-query_43"); }), 0);

  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(stat((dir + "/qx-cassa-query_42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400 & ~mask);
  EXPECT_EQ(st.st_size, 0);
}

TEST(LockingTest, StaleFileDoesNotBlock) {
  const std::string dir = TempDir();
  // A file left by an agent that is gone, and one left by a child that held
  // the lock and ended: neither blocks, only a held lock does.
  std::ofstream(dir + "/qx-cassa-query_7") << "left over";
  EXPECT_EQ(InChild([&] { return TryLock(dir, "qx-cassa-query_8"); }), 0);
  EXPECT_EQ(InChild([&] { return TryLock(dir, "qx-cassa-query_7"); }), 0);
  EXPECT_FALSE(LockProcess(dir, "qx-cassa-query_7"));
  EXPECT_FALSE(LockProcess(dir, "qx-cassa-query_8"));
}

TEST(LockingTest, PlantedSymlinkIsRefused) {
  const std::string dir = TempDir();
  const std::string victim = dir + "/victim";
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/qx-cassa-query_1").c_str()), 0);
  auto err = LockProcess(dir, "qx-cassa-query_1");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.String(), "open " + dir + "/qx-cassa-query_1: is a symbolic link");
  EXPECT_NE(err, ErrHeld());
  struct stat st;
  EXPECT_NE(lstat(victim.c_str(), &st), 0) << "the link target was created";
}

// /var/lock is world-writable: whatever another user leaves at the lock
// path must fail the lock at once (the caller then exits with status 5),
// never hang start-up or be followed.
TEST(LockingTest, PlantedNonRegularFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<int(const std::string&)> plant;
    const char* error;  // after "open <path>: "
  };
  const Case cases[] = {
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0666); }, "not a regular file"},
      {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0755); }, "is a directory"},
      {"socket", [](const std::string& p) { return mknod(p.c_str(), S_IFSOCK | 0666, 0); },
       "no such device or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = TempDir();
    const std::string path = dir + "/qx-cassa-query_1";
    ASSERT_EQ(c.plant(path), 0);
    // In a child that an alarm ends should the open block.
    const int code = InChild([&] {
      alarm(10);
      auto err = LockProcess(dir, "qx-cassa-query_1");
      if (!err) return 1;
      return err.String() == "open " + path + ": " + c.error ? 0 : 2;
    });
    EXPECT_EQ(code, 0) << "1: locked, 2: other error text, -1: killed (hung)";
  }
}

TEST(LockingTest, UnwritableDirectoryIsAnError) {
  const std::string dir = TempDir();
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  // Root may create files anywhere: try as an unprivileged user.
  const int code = InChild([&] {
    if (geteuid() == 0 && seteuid(65534) != 0) return 3;
    auto err = LockProcess(dir, "qx-cassa-query_1");
    if (!err) return 1;
    return err.String() == "open " + dir + "/qx-cassa-query_1: permission denied" ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: locked, 2: other error text, 3: cannot change user";
}

TEST(LockingTest, NoFile) { EXPECT_EQ(LockFile_NoBlock(-1).String(), "bad file descriptor"); }

TEST(LockingDeathTest, DirectoryBelowARegularFileIsFatal) {
  // The fast style forks here, so the child sees the same temporary paths.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string dir = TempDir();
  std::ofstream(dir + "/file") << "x";
  const std::string lockdir = dir + "/file/lock";
  EXPECT_EXIT(LockProcess(lockdir, "qx-cassa-query_1"), testing::ExitedWithCode(1),
              "error creating locking directory \\(" + lockdir + "\\): mkdir " + dir + "/file: not a directory");
}

}  // namespace
}  // namespace qx::locking
