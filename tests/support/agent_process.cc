#include "tests/support/agent_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/paths.h"

namespace qx::testsupport {

AgentResult RunAgent(const std::vector<std::string>& args, const std::vector<std::string>& env, User user) {
  return RunAgentBinary(AgentBinary(), args, env, user);
}

AgentResult RunAgentBinary(const std::string& binary, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, User user) {
  return AgentChild(binary, args, env, user).Wait();
}

AgentChild::AgentChild(const std::string& binary, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, User user) {
  std::vector<std::string> argv;
  if (user == User::kNobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs = env;
  envs.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);

  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ended_ = true;
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The test's own signal mask and handlers are not the agent's.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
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
  int open_fds = 2;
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
        if (sinks[i] == &err) {
          std::lock_guard lk(mu_);
          errSoFar_.append(buf, static_cast<size_t>(n));
          cv_.notify_all();
        }
      } else {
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
  return errSoFar_.find(text) != std::string::npos;
}

AgentResult AgentChild::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return ended_; });
  return result_;
}

}  // namespace qx::testsupport
