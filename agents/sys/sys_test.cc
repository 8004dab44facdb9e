#include "agents/sys/sys.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace qx::sys {
namespace {

std::string TempFile(const std::string& content) {
  char path[] = "/tmp/qx-sys-test-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << content;
  return path;
}

TEST(SysTest, OsReleaseIsCutAtTheFirstLineBreak) {
  struct Case {
    std::string content, want;
  };
  for (const Case& c : {Case{"4.4.0-21-generic\n", "4.4.0-21-generic"}, Case{"5.10.0", "5.10.0"},
                        Case{"6.1.0\nsecond line\n", "6.1.0"}, Case{"", ""}, Case{"\n", ""}}) {
    const std::string path = TempFile(c.content);
    auto got = GetOsReleaseFrom(path);
    unlink(path.c_str());
    ASSERT_TRUE(got) << got.err().String();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SysTest, OsReleaseReadError) {
  auto got = GetOsReleaseFrom("/nonexistent/osrelease");
  EXPECT_FALSE(got);
  EXPECT_EQ(got.err().String(), "open /nonexistent/osrelease: no such file or directory");
}

TEST(SysTest, RealKernelRelease) {
  auto got = GetOsRelease();
  ASSERT_TRUE(got) << got.err().String();
  EXPECT_FALSE(got->empty());
  EXPECT_EQ(got->find('\n'), std::string::npos);
}

TEST(SysTest, Privileges) {
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
  EXPECT_EQ(CurrentProcessHasPrivileges(2), geteuid() == 0);
  EXPECT_EQ(CurrentProcessHasPrivileges(255), geteuid() == 0);
}

// Level 0 holds for any user, level 2 only for root: checked in a child that
// drops to an unprivileged effective user id.
TEST(SysTest, UnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user id";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (seteuid(65534) != 0) _exit(10);
    int code = 0;
    if (!CurrentProcessHasPrivileges(0)) code |= 1;
    if (CurrentProcessHasPrivileges(2)) code |= 2;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: level 0 refused, 2: level 2 granted, 10: seteuid failed";
}

}  // namespace
}  // namespace qx::sys
