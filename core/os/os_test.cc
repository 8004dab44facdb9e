/*
 * Tests OpenRegular, MkdirAllNoFollow and UniqueFd against real objects made in a TempDir: a
 * regular file, symbolic links (one dangling), a FIFO, directories and /dev/null. Each case gives
 * the exact error text expected, which pins the "<op> <path>: <reason>" form, the link and
 * non-regular refusals, and which refusals carry ErrNotRegular as their cause. Checks after the
 * loops look at what was left on disk: the modes of created entries (with the umask for
 * directories) and that no link target was ever created.
 */
#include "core/os/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "tests/support/temp_dir.h"

namespace qx::os {
namespace {

using testsupport::TempDir;

// Every kind of path an operator could name, opened for reading, appending
// and creating: only a regular file reached without a link is taken, and
// nothing waits (a FIFO without a writer or a reader returns at once).
TEST(OpenRegular, TakesOnlyARegularFileAndNeverWaits) {
  TempDir dir("qx-os");
  const std::string file = dir.Path("file");
  std::ofstream(file) << "content";
  // "link" points at the regular file, so reading through it succeeds only with follow_links.
  ASSERT_EQ(::symlink(file.c_str(), dir.Path("link").c_str()), 0);
  // The target is never created; the test ends by checking that opening for append with O_CREAT
  // did not make it through the link.
  ASSERT_EQ(::symlink(dir.Path("target").c_str(), dir.Path("dangling").c_str()), 0);
  // A FIFO with no writer or reader would block a plain open. The read case shows it opens and is
  // refused as not regular. The write case fails at open with ENXIO's text, because O_NONBLOCK is
  // set.
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Path("dir").c_str(), 0700), 0);

  // Aggregate initialization leaves mode 0 and follow_links false.
  const OpenSpec read{O_RDONLY};
  const OpenSpec follow{.flags = O_RDONLY, .follow_links = true};
  const OpenSpec create_new{O_WRONLY | O_CREAT | O_EXCL, 0600};
  struct Case {
    std::string path;
    OpenSpec spec;
    std::string want_err;  // empty: opens
  } cases[] = {
      {file, read, ""},
      {dir.Path("link"), read, "open " + dir.Path("link") + ": is a symbolic link"},
      {dir.Path("dangling"), {O_WRONLY | O_APPEND | O_CREAT, 0600}, "open " + dir.Path("dangling") + ": is a symbolic link"},
      {dir.Path("link"), follow, ""},
      {dir.Path("fifo"), read, "open " + dir.Path("fifo") + ": not a regular file"},
      {dir.Path("fifo"), {O_WRONLY | O_APPEND | O_CREAT, 0600}, "open " + dir.Path("fifo") + ": no such device or address"},
      {dir.Path("dir"), read, "open " + dir.Path("dir") + ": not a regular file"},
      {"/dev/null", read, "open /dev/null: not a regular file"},
      {dir.Path("missing"), read, "open " + dir.Path("missing") + ": no such file or directory"},
      {file, create_new, "open " + file + ": file exists"},
      {dir.Path("new"), create_new, ""},
      {dir.Path("link"), create_new, "open " + dir.Path("link") + ": file exists"},
  };
  // The link opened with O_EXCL reports "file exists" rather than the link message, so the
  // exclusive-create failure takes precedence for that case.
  for (const auto& c : cases) {
    struct stat st {};
    rt::Result<UniqueFd> fd = OpenRegular(c.path, c.spec, &st);
    if (!c.want_err.empty()) {
      EXPECT_EQ(fd.err().String(), c.want_err);
      // Only the non-regular refusals carry ErrNotRegular as cause; every other error must not
      // match it.
      EXPECT_EQ(fd.err().Is(ErrNotRegular()), c.want_err.ends_with("not a regular file")) << c.want_err;
      continue;
    }
    ASSERT_TRUE(fd.ok()) << c.path << ": " << fd.err().String();
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.path;
    const int flags = ::fcntl(fd->get(), F_GETFL);
    // OpenRegular opens with O_NONBLOCK to avoid waiting, so this checks that the flag was cleared
    // before the descriptor came back.
    EXPECT_EQ(flags & O_NONBLOCK, 0) << c.path << ": handed back in blocking mode";
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0) << c.path;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // lstat failing proves the dangling link's target still does not exist.
  EXPECT_NE(::lstat(dir.Path("target").c_str(), &st), 0) << "created through the dangling link";
}

// The directory the agent writes its log into: made with its missing
// parents, or taken as it is when it is a directory; never reached through a
// link at its own name, whose target is left alone.
TEST(MkdirAllNoFollow, MakesOrTakesOnlyARealDirectory) {
  TempDir dir("qx-os");
  ASSERT_EQ(::mkdir(dir.Path("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("to-real").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("elsewhere").c_str(), dir.Path("to-missing").c_str()), 0);
  std::ofstream(dir.Path("file")) << "content";
  // umask can only be read by setting it, so it is set to 0 and restored at once; the value is
  // used to predict created modes.
  const mode_t mask = ::umask(0);
  ::umask(mask);

  // The trailing-slash link case is still refused as a link. For "file/below" the error names the
  // parent "file", where the walk stopped, not the requested path.
  struct Case {
    std::string path;
    std::string want_err;  // empty: a directory afterwards
  } cases[] = {
      {dir.Path("a/b/c"), ""},
      {dir.Path("real"), ""},
      {dir.Path("real/"), ""},
      {dir.Path("to-real/below"), ""},  // a link above the directory is followed
      {dir.Path("to-real"), "mkdir " + dir.Path("to-real") + ": is a symbolic link"},
      {dir.Path("to-real/"), "mkdir " + dir.Path("to-real/") + ": is a symbolic link"},
      {dir.Path("to-missing"), "mkdir " + dir.Path("to-missing") + ": is a symbolic link"},
      {dir.Path("file"), "mkdir " + dir.Path("file") + ": not a directory"},
      {dir.Path("file/below"), "mkdir " + dir.Path("file") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    rt::Error err = MkdirAllNoFollow(c.path, 0750);
    EXPECT_EQ(err.String(), c.want_err);
    struct stat st {};
    if (c.want_err.empty()) {
      ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("a/b/c").c_str(), &st), 0);
  // Both the leaf and the parent "a" made on the way get 0750 less the umask.
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
  ASSERT_EQ(::stat(dir.Path("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask);
  ASSERT_EQ(::stat(dir.Path("real").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "an existing directory keeps its mode";
  EXPECT_NE(::lstat(dir.Path("elsewhere").c_str(), &st), 0) << "created through the link";
}

TEST(UniqueFd, ClosesWhatItHoldsUnlessReleased) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // F_GETFD fails on a closed descriptor, so it serves as an open-or-not probe.
  const auto open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  {
    UniqueFd a(pipefd[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), pipefd[0]);
    UniqueFd c(pipefd[1]);
    c = std::move(b);  // closes the write end it held
    EXPECT_FALSE(open(pipefd[1]));
    EXPECT_TRUE(open(pipefd[0]));
    const int kept = c.release();
    EXPECT_EQ(kept, pipefd[0]);
  }
  EXPECT_TRUE(open(pipefd[0])) << "released, so not closed";
  // A temporary takes pipefd[0] again, and reset closes it.
  UniqueFd(pipefd[0]).reset();
  EXPECT_FALSE(open(pipefd[0]));
}

}  // namespace
}  // namespace qx::os
