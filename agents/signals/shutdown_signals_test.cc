/*
 * Tests the shutdown-on-signal handling in two ways. HandleSignalTest runs HandleSignal on a task
 * in this process, against a local HTTPS server, with a ManualClock timing the limit and the exit
 * function replaced, so that each exit status lands on a channel instead of ending the test. The
 * Child tests fork and exec the signals_child binary, wait for its "ready" line, send real
 * signals, and read its standard output and error through pipes until both close. They then check
 * the exit status, the requests the server received and the logged exit line. Gate lets a server
 * handler hold back its reply, so that later signals arrive while the first is still being
 * handled.
 */
#include "agents/signals/shutdown_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api-client/testing/test_transport.h"
#include "api-client/transport.h"
#include "core/runtime/exit.h"
#include "core/runtime/task.h"
#include "tests/support/https_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/paths.h"

namespace qx::signals {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpsServer;

// A far bound that only keeps a broken implementation from hanging a test.
constexpr auto kGuard = 30s;

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  // Each search restarts one character past the last hit, so overlapping matches count: "aaa"
  // holds "aa" twice.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Lets a server handler hold its reply until the test releases it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    // Gives up after kGuard even if Open is never called, so a held handler cannot stall the
    // server forever.
    cv_.wait_for(lk, kGuard, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// ---- the agent's handler in this process, with a manual clock -------------------

class HandleSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<api_client::Client>("tok", server_.BaseURL() + "/api");
    exits_ = rt::MakeChan<int>(4);
    // With this hook, rt::Exit hands its status to exits_ instead of ending the test process; that
    // is why the handling task is left parked afterwards.
    rt::SetExitFuncForTest([exits = exits_](int status) { exits->send(status); });
  }
  void TearDown() override {
    server_.Stop();  // ends a request still waiting for its reply
    // Cleared so that later tests see the real exit again.
    rt::SetExitFuncForTest(nullptr);
  }

  // Handles sig on a task of its own; that task stays parked after the exit.
  void Handle(int sig) {
    rt::Go("signals",
           [this, sig, client = client_] { HandleSignal(sig, client, 42, "qx-cassa-query", "1.0.0", clock_); });
  }
  // Yields -1 when no exit arrives within kGuard, so a hung handler fails the EXPECT_EQ against 0
  // instead of blocking the test.
  int AwaitExit() { return exits_->recv_for(kGuard).value_or(-1); }

  // The one line that says why the process ended.
  static std::string ExitLine(testsupport::LogCapture& logs) {
    std::string found;
    // Matching lines are joined rather than taking the first, so an empty result proves that no
    // exit line has been logged yet.
    for (const auto& l : logs.Lines()) {
      if (l.find(" exiting on ") != std::string::npos) found += l;
    }
    return found;
  }
  static bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }

  HttpsServer server_;
  // Declared after server_, so the server and its CA file exist when this member is built, since
  // members initialize in declaration order.
  api_client::TrustTestServer trust_{server_.CaFile()};
  std::shared_ptr<api_client::Client> client_;
  rt::ManualClock clock_;
  rt::ChanPtr<int> exits_;
};

TEST_F(HandleSignalTest, AnsweredEventIsSentAndLoggedAndTheStatusIsZero) {
  testsupport::LogCapture logs(log::INFO);
  Handle(SIGTERM);
  EXPECT_EQ(AwaitExit(), 0);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v2/events");
  auto ev = nlohmann::json::parse(reqs[0].GunzippedBody());
  EXPECT_EQ(ev["type"], "Agent Shutdown");
  EXPECT_EQ(ev["level"], "info");
  EXPECT_EQ(ev["host"], 42);
  EXPECT_EQ(ev["message"], "qx-cassa-query 1.0.0 stopped: signal received (terminated)");

  EXPECT_TRUE(logs.HasLine("INFO", "sending shutdown event"));
  const std::string line = ExitLine(logs);
  // The space before the newline is the empty extra-status field that HandleSignal logs as the
  // last word.
  EXPECT_TRUE(EndsWith(line, "[INFO] pid[" + std::to_string(getpid()) +
                                 "] qx-cassa-query version 1.0.0 exiting on terminated [event:sent] \n"))
      << line;
}

TEST_F(HandleSignalTest, ARefusedEventStillCountsAsSent) {
  testsupport::LogCapture logs(log::INFO);
  HttpReply refused;
  refused.status = 500;
  refused.reason = "Internal Server Error";
  // The event task closes `sent` whether the send succeeded or failed, so a 500 still ends as
  // [event:sent] rather than waiting out the limit.
  server_.Reply(refused);
  Handle(SIGINT);
  EXPECT_EQ(AwaitExit(), 0);
  EXPECT_TRUE(logs.HasLine("INFO", "could not send shutdown event:"));
  EXPECT_TRUE(EndsWith(ExitLine(logs), "qx-cassa-query version 1.0.0 exiting on interrupt [event:sent] \n"))
      << ExitLine(logs);
}

TEST_F(HandleSignalTest, AnApiThatNeverAnswersEndsTheProcessAfterFiveAndAHalfSeconds) {
  testsupport::LogCapture logs(log::INFO);
  HttpReply hang;
  hang.never_answer = true;
  server_.Reply(hang);
  Handle(SIGHUP);
  // Both the request and the registered timer are awaited first; advancing before AfterFunc ran
  // would start the 5.5 s later than the test assumes.
  ASSERT_TRUE(server_.WaitForRequests(1, kGuard));
  clock_.AwaitSleepers(1);  // the 5.5 s timer

  // At 5499 ms the timer is still pending (one sleeper, no exit line); the final 1 ms fires it and
  // closes timedOut.
  clock_.Advance(kShutdownEventLimit - 1ms);
  EXPECT_EQ(clock_.Sleepers(), 1) << "the limit passed early";
  EXPECT_EQ(ExitLine(logs), "");

  clock_.Advance(1ms);
  EXPECT_EQ(AwaitExit(), 0);
  EXPECT_TRUE(EndsWith(ExitLine(logs), "qx-cassa-query version 1.0.0 exiting on hangup [event:timeout] \n"))
      << ExitLine(logs);
}

// ---- the signal task in a child process -----------------------------------------

// Runs signals_child against a server and collects what it writes.
class Child {
 public:
  Child(const std::string& base, const std::string& ca) {
    std::vector<std::string> args = {testsupport::BinaryDir() + "/agents/signals/signals_child", base, ca};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    int out[2], err[2];
    // On failure the object is left with pid_ -1 and both fds -1, so AwaitOut returns false at
    // once.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = fork();
    // In the child, stdin comes from /dev/null and stdout and stderr go to the pipes; O_CLOEXEC
    // drops the original pipe fds at exec, the environment is empty, and status 127 marks a failed
    // exec.
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(argv[0], argv.data(), envp);
      _exit(127);
    }
    // The parent drops its write ends, so that reads reach end of file once the child has exited.
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  ~Child() {
    // status_ < 0 means Wait never reaped the child; it is killed and reaped here, so that no
    // process outlives the test.
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  // Reads until standard output holds the text; false at the end of output.
  bool AwaitOut(const std::string& text) {
    while (out_.find(text) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Reads both outputs to their end and returns the exit status (128 + the
  // signal for a process that a signal killed).
  int Wait() {
    while (ReadSome()) {
    }
    int ws = 0;
    waitpid(pid_, &ws, 0);
    // A process ended by a signal maps to 128 plus its number; for example, SIGKILL (9) gives 137.
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
  }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  pid_t Pid() const { return pid_; }

 private:
  // One read from whichever output is ready; false once both are closed (or
  // nothing arrived for kGuard).
  bool ReadSome() {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    // poll ignores negative fds, so this check is what ends the loop once both sides are closed; a
    // timeout or poll error also returns false.
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    if (poll(p, 2, static_cast<int>(std::chrono::milliseconds(kGuard).count())) <= 0) return false;
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds_[i], buf, sizeof buf);
      // A read of 0 (end of file) or an error closes only that side; the other side keeps being
      // read on later calls.
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  int status_ = -1;
  std::string out_, err_;
};

struct SignalCase {
  int sig;
  const char* text;
};

class SignalTaskTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTaskTest, SignalSendsTheShutdownEventLogsAndExitsWithZero) {
  HttpsServer server;
  Child child(server.BaseURL(), server.CaFile());
  // Signalling before "ready" would hit the start-up behaviour, where a signal ends the process at
  // once, instead of the signal task.
  ASSERT_TRUE(child.AwaitOut("ready\n")) << child.Err();
  child.Signal(GetParam().sig);
  ASSERT_EQ(child.Wait(), 0) << child.Err();

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/v2/events");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-signals");
  auto ev = nlohmann::json::parse(reqs[0].GunzippedBody());
  EXPECT_EQ(ev["type"], "Agent Shutdown");
  EXPECT_EQ(ev["host"], 42);
  EXPECT_EQ(ev["message"], std::string("qx-cassa-query 1.0.0 stopped: signal received (") + GetParam().text + ")");

  EXPECT_EQ(Count(child.Err(), "] sending shutdown event\n"), 1) << child.Err();
  const std::string line = "[INFO] pid[" + std::to_string(child.Pid()) + "] qx-cassa-query version 1.0.0 exiting on " +
                           GetParam().text + " [event:sent] \n";
  EXPECT_EQ(Count(child.Err(), line), 1) << child.Err();
  // The exit went through the exit hooks (where the CSV query log is flushed).
  EXPECT_EQ(child.Out(), "ready\nexit hooks ran\n");
}

INSTANTIATE_TEST_SUITE_P(Standard, SignalTaskTest,
                         ::testing::Values(SignalCase{SIGTERM, "terminated"}, SignalCase{SIGHUP, "hangup"},
                                           SignalCase{SIGINT, "interrupt"}));

TEST(SignalTask, TwoQuickSignalsGiveOneEventAndOneLine) {
  HttpsServer server;
  Gate gate;
  server.SetHandler([&gate](const HttpRequest&) {
    gate.Wait();  // the first signal is being handled until the event is answered
    return HttpReply{};
  });
  Child child(server.BaseURL(), server.CaFile());
  ASSERT_TRUE(child.AwaitOut("ready\n")) << child.Err();
  child.Signal(SIGTERM);
  // Once the request has arrived, the first signal is being handled, and the handler is held at
  // the gate.
  ASSERT_TRUE(server.WaitForRequests(1, kGuard));
  // These arrive while HandleSignal waits on the held event; the process exits without taking
  // them, so one request and one exit line are expected.
  child.Signal(SIGTERM);
  child.Signal(SIGINT);
  gate.Open();
  ASSERT_EQ(child.Wait(), 0) << child.Err();

  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(Count(child.Err(), " exiting on "), 1) << child.Err();
  EXPECT_EQ(Count(child.Err(), " exiting on terminated [event:sent] \n"), 1) << child.Err();
  EXPECT_EQ(Count(child.Err(), "sending shutdown event"), 1) << child.Err();
}

TEST(SignalTask, OtherSignalsKeepTheirDefaultAction) {
  HttpsServer server;
  Child child(server.BaseURL(), server.CaFile());
  ASSERT_TRUE(child.AwaitOut("ready\n")) << child.Err();
  child.Signal(SIGUSR1);
  // SIGUSR1 is not in the standard set, so it kills the child outright: no event is sent and the
  // exit hooks print nothing.
  EXPECT_EQ(child.Wait(), 128 + SIGUSR1);
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(child.Out(), "ready\n");
}

}  // namespace
}  // namespace qx::signals
