#include "agents/options/options.h"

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

}  // namespace
}  // namespace qx::options
