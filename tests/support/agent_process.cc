/*
 * Starts the agent as a child process with a chosen argv, environment and descriptors; a collector
 * thread then drains its standard output and error until both pipes close, waits for the exit, and
 * publishes the result under mu_, whose condition variable wakes every waiting method. Signal and
 * the collector share that mutex, so a kill never reaches a process id that has been reaped.
 * PipedCapture gives tests a fifo to feed as a capture, and StalledPipe a pipe they can fill. The
 * /proc helpers read the current syscall line of each thread.
 */
#include "tests/support/agent_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "tests/support/paths.h"

namespace qx::testsupport {

AgentResult RunAgent(const std::vector<std::string>& args, const std::vector<std::string>& env, User user) {
  return RunAgentBinary(AgentBinary(), args, env, user);
}

AgentResult RunAgentBinary(const std::string& binary, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, User user) {
  // Wait blocks until the collector has reaped the process, so the temporary's destructor finds it
  // ended and only joins the collector thread.
  return AgentChild(binary, args, env, user).Wait();
}

AgentChild::AgentChild(const std::string& binary, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, User user, const AgentStdio& stdio) {
  std::vector<std::string> argv;
  // setpriv switches to uid and gid 65534 and clears the supplementary groups, then executes what
  // follows "--".
  if (user == User::kNobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs = env;
  // PATH is appended after the caller's entries; the child inherits nothing else of the test's
  // environment.
  envs.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> av, ev;
  // The pointer arrays point into argv and envs, which stay alive through the fork and execve
  // below.
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);

  // err stays {-1, -1} when the test supplies its own standard error, so the collector is handed
  // -1, which poll ignores.
  int out[2], err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0 || (stdio.err < 0 && pipe2(err, O_CLOEXEC) != 0)) {
    // With ended_ set and no collector started, Wait returns at once with status -1 and the
    // destructor sends no signal.
    ended_ = true;
    return;
  }
  const int errTarget = stdio.err >= 0 ? stdio.err : err[1];
  // Made before the fork: the child only calls what is safe after one.
  std::vector<std::pair<int, int>> extra = stdio.extra;
  // The largest target number, at least 2; the closing loop in the child stops there.
  int highest = 2;
  for (const auto& [target, source] : extra) highest = std::max(highest, target);
  pid_ = fork();
  if (pid_ == 0) {
    // The test's own signal mask and handlers are not the agent's.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    // Sources are moved clear of the numbers they go to first.
    for (auto& [target, source] : extra) source = fcntl(source, F_DUPFD, 1000);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(errTarget, 2);
    // dup2 clears close-on-exec on its copies, so the targets survive execve even when the test's
    // descriptors carry O_CLOEXEC.
    for (const auto& [target, source] : extra) dup2(source, target);
    // Nothing else of the test reaches the agent.
    for (int fd = 3; fd <= highest; ++fd) {
      bool passed = false;
      for (const auto& [target, source] : extra) passed |= target == fd;
      if (!passed) close(fd);
    }
    // This also closes the copies made at 1000 and above.
    syscall(SYS_close_range, highest + 1, ~0U, 0);
    execve(av[0], av.data(), ev.data());
    // A failed execve is reported as status 127.
    _exit(127);
  }
  // The parent drops its write ends, so the collector sees end of file once the child's copies
  // close.
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  collector_ = std::thread([this, o = out[0], e = err[0]] { Collect(o, e); });
}

AgentChild::~AgentChild() {
  if (!Ended()) Signal(SIGKILL);
  if (collector_.joinable()) collector_.join();
}

void AgentChild::Collect(int outFd, int errFd) {
  std::string out, err;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  // With standard error redirected, errFd is -1 and only standard output has to reach end of file.
  int open_fds = errFd >= 0 ? 2 : 1;
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        // Only standard error is also copied into errSoFar_ as it arrives, for WaitErr. Standard
        // output is published only at the end.
        if (sinks[i] == &err) {
          std::lock_guard lk(mu_);
          errSoFar_.append(buf, static_cast<size_t>(n));
          cv_.notify_all();
        }
      } else {
        // A read of 0 (end of file) or an error retires the descriptor.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Waits for the end without reaping, so that Signal never meets a reused
  // process id: the process is reaped under the lock that Signal takes.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lk(mu_);
  int ws = 0;
  waitpid(pid_, &ws, 0);
  result_.out = std::move(out);
  result_.err = std::move(err);
  // A signal death maps to 128 plus its number, so SIGKILL gives 137.
  result_.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  ended_ = true;
  cv_.notify_all();
}

bool AgentChild::Ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

bool AgentChild::Signal(int sig) {
  // Under the lock the process cannot be waited for (and its id reused)
  // between the check and the kill.
  std::lock_guard lk(mu_);
  if (ended_ || pid_ <= 0) return false;
  return kill(pid_, sig) == 0;
}

bool AgentChild::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [this] { return ended_; });
}

bool AgentChild::WaitErr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return ended_ || errSoFar_.find(text) != std::string::npos; });
  // The text is checked again after the wait, so a process that ended without writing it yields
  // false.
  return errSoFar_.find(text) != std::string::npos;
}

AgentResult AgentChild::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return ended_; });
  return result_;
}

PipedCapture::PipedCapture(std::string path) : path_(std::move(path)) {
  // A failure is reported as a test failure, not thrown; fd_ then never opens.
  EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0) << path_;
}

bool PipedCapture::Open(AgentChild& agent, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // A nonblocking open of a fifo for writing fails while no reader has it open. The loop retries
  // at 20 ms steps (the WaitEnded wait) until the agent opens it, ends, or the deadline passes.
  while (fd_ < 0 && !agent.WaitEnded(std::chrono::milliseconds(20)) && std::chrono::steady_clock::now() < deadline) {
    fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  return fd_ >= 0;
}

bool PipedCapture::Write(std::string_view bytes, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!bytes.empty()) {
    const ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // A nonblocking write may write part of the bytes or fail with EAGAIN; any other error ends
    // the write.
    if (n < 0 && errno != EAGAIN) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    (void)poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

void PipedCapture::Close() {
  // Closing the writing end gives the agent end of file, which ends the capture.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

StalledPipe::StalledPipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }

StalledPipe::~StalledPipe() {
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

bool StalledPipe::ReadUntil(const std::string& text, AgentChild& agent) {
  while (read_.find(text) == std::string::npos) {
    pollfd p = {fds_[0], POLLIN, 0};
    const int n = poll(&p, 1, 20);
    if (n < 0 && errno != EINTR) return false;
    // Each 20 ms without data, the loop checks whether the agent has ended.
    if (n <= 0) {
      if (agent.Ended()) return false;
      continue;
    }
    char buf[4096];
    const ssize_t got = read(fds_[0], buf, sizeof buf);
    if (got <= 0) return false;
    read_.append(buf, static_cast<size_t>(got));
  }
  return true;
}

bool StalledPipe::Fill() {
  // A description of its own: O_NONBLOCK on it leaves the agent's blocking.
  const int fd = open(("/proc/self/fd/" + std::to_string(fds_[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string block(4096, '#');
  bool full = false;
  for (;;) {
    const ssize_t n = write(fd, block.data(), block.size());
    if (n > 0) continue;
    // Only EAGAIN means full; any other failure returns false.
    full = n < 0 && errno == EAGAIN;
    if (full) {
      // Below a page free, a pipe refuses a whole page; take the rest too.
      while (write(fd, "#", 1) == 1) {
      }
    }
    break;
  }
  close(fd);
  return full;
}

namespace {

// The syscall lines of every thread of the process ("<number> <arg0> ...").
std::vector<std::string> SyscallLines(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    // Skips "." and "..".
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/syscall");
    std::string line;
    // A thread that exits between readdir and the read yields no line.
    if (std::getline(f, line)) out.push_back(line);
  }
  closedir(d);
  return out;
}

}  // namespace

// The files may be unreadable for lack of permission, so an empty result also covers that case.
bool CanSeeSyscalls(pid_t pid) { return !SyscallLines(pid).empty(); }

bool BlockedInWrite(pid_t pid, int fd) {
  char want[32];
  // The line starts with the syscall number in decimal, then the first argument in hex. On x86-64,
  // where SYS_write is 1, fd 5 gives "1 0x5 "; the trailing space keeps fd 5 from matching 0x50.
  std::snprintf(want, sizeof want, "%d 0x%x ", SYS_write, fd);
  for (const auto& l : SyscallLines(pid)) {
    if (l.rfind(want, 0) == 0) return true;
  }
  return false;
}

}  // namespace qx::testsupport
