#include "agents/options/supervisor_options.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "log/log.h"

namespace qx::options {
namespace {

TEST(Supervisor, IsSupervisorChild) {
  unsetenv(kSupervisorEnv);
  EXPECT_FALSE(IsSupervisorChild());
  setenv(kSupervisorEnv, "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  setenv(kSupervisorEnv, "1", 1);
  EXPECT_TRUE(IsSupervisorChild());
  setenv(kSupervisorEnv, "streams:1", 1);
  EXPECT_TRUE(IsSupervisorChild());
  unsetenv(kSupervisorEnv);
}

int CountThreads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Collects log lines until `want` have arrived.
class Collect : public log::Output {
 public:
  void WriteLine(const std::string& line) override {
    std::lock_guard<std::mutex> lk(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> Await(size_t want) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return lines_.size() >= want; });
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Puts a pipe holding `text` on descriptor fd (closed for writing, so the
// reader sees its end).
void PipeOnto(int fd, const std::string& text) {
  int p[2];
  if (pipe(p) != 0) std::_Exit(90);
  // Move both ends clear of the low descriptors about to be replaced.
  int rd = fcntl(p[0], F_DUPFD, 100);
  int wr = fcntl(p[1], F_DUPFD, 100);
  close(p[0]);
  close(p[1]);
  if (write(wr, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(91);
  close(wr);
  if (dup2(rd, fd) < 0) std::_Exit(92);
  close(rd);
}

// In a child process of its own (descriptors 3 and 4 are replaced).
TEST(Supervisor, StreamsAreCopiedOnlyUnderStreams1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto* out = new Collect();
        log::SetOutput(std::unique_ptr<log::Output>(out));
        PipeOnto(3, "to stdout\n");
        PipeOnto(4, "to stderr\n");
        setenv(kSupervisorEnv, "streams:1", 1);
        LogStdStreams();
        auto lines = out->Await(2);
        bool out_ok = false;
        bool err_ok = false;
        for (const auto& l : lines) {
          out_ok |= l.find("[WARN] pid[") != std::string::npos && l.find("(stdout)  to stdout\n") != std::string::npos;
          err_ok |= l.find("(stderr)  to stderr\n") != std::string::npos;
        }
        std::_Exit(out_ok && err_ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Any other value starts no copying task.
  for (const char* value : {"1", "streams:1 ", "streams:12", "Streams:1"}) {
    SCOPED_TRACE(value);
    EXPECT_EXIT(
        {
          PipeOnto(3, "x\n");
          PipeOnto(4, "y\n");
          setenv(kSupervisorEnv, value, 1);
          int before = CountThreads();
          LogStdStreams();
          std::_Exit(CountThreads() == before && before > 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// In a child: descriptors 3 and 4 as given at entry, then the agent's own
// files take the free numbers. Answers 0 when exactly the passed
// descriptors are copied and each missing one is warned about.
int MissingDescriptorsCase(bool open3, bool open4) {
  auto* out = new Collect();
  log::SetOutput(std::unique_ptr<log::Output>(out));
  auto place = [](int fd, const std::string& text) {
    int p[2];
    if (pipe(p) != 0) std::_Exit(90);
    int rd = fcntl(p[0], F_DUPFD, 100);
    int wr = fcntl(p[1], F_DUPFD, 100);  // kept open: a copier blocks in its read
    close(p[0]);
    close(p[1]);
    if (write(wr, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(91);
    if (dup2(rd, fd) < 0) std::_Exit(92);
    close(rd);
  };
  close(3);
  close(4);
  if (open3) place(3, "from the supervisor\n");
  if (open4) place(4, "from the supervisor\n");
  CheckStdStreams();
  if (!open3) place(3, "the agent's own file\n");
  if (!open4) place(4, "the agent's own file\n");
  setenv(kSupervisorEnv, "streams:1", 1);
  const int before = CountThreads();
  LogStdStreams();
  const int copiers = CountThreads() - before;  // every copier is still blocked in a read
  const int want = int{open3} + int{open4};
  if (copiers != want) return 1;
  auto lines = out->Await(2);
  int copied = 0, warned = 0;
  for (const auto& l : lines) {
    if (l.find("the agent's own file") != std::string::npos) return 2;
    copied += l.find("from the supervisor") != std::string::npos;
    warned += l.find("[WARN]") != std::string::npos && l.find("was not open at start") != std::string::npos;
  }
  return copied == want && warned == 2 - want ? 0 : 3;
}

// Descriptors the supervisor did not pass are taken by the agent's own next
// files; what was open at entry decides what is copied.
TEST(Supervisor, DescriptorsNotOpenAtEntryAreNeverRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(MissingDescriptorsCase(false, false)), ::testing::ExitedWithCode(0), "") << "neither";
  EXPECT_EXIT(std::_Exit(MissingDescriptorsCase(true, false)), ::testing::ExitedWithCode(0), "") << "only 3";
  EXPECT_EXIT(std::_Exit(MissingDescriptorsCase(false, true)), ::testing::ExitedWithCode(0), "") << "only 4";
}

}  // namespace
}  // namespace qx::options
