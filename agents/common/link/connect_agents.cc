#include "agents/common/link/connect_agents.h"

#include <optional>

#include "agents/checkin/checkin.h"
#include "core/runtime/select.h"
#include "core/runtime/task.h"
#include "log/log.h"
#include "robustly/robustly.h"

namespace qx::common {

namespace {

struct Worker {
  CommFunc fn;
  bool finished = false;  // answered kCommFinished; not started again
};
using WorkerPtr = std::shared_ptr<Worker>;

// The connecting side of one link. One mutex orders closing the
// connection, raising its restart signal, checking the exit signal and
// starting workers, so no worker starts once the link is asked to stop.
class ActiveLink : public std::enable_shared_from_this<ActiveLink> {
 public:
  ActiveLink(std::string socket, checkin::Table* checkins, std::string checkinName, std::vector<CommFunc> userf,
             const LinkOptions& opts)
      : socket_(std::move(socket)),
        checkins_(checkins),
        checkinName_(std::move(checkinName)),
        clock_(opts.clock != nullptr ? *opts.clock : rt::RealClock()),
        peerCheck_(opts.peer_check),
        writeTimeout_(opts.write_timeout),
        exitRequest_(rt::MakeChan<rt::Unit>(0)),
        exitCompleted_(rt::MakeChan<rt::Unit>(0)),
        bodyDone_(rt::MakeChan<rt::Unit>(0)),
        intExit_(std::make_shared<MulticloseChan>("intActive")),
        restart_(std::make_shared<MulticloseChan>("restartActive")) {
    for (auto& f : userf) workers_.push_back(std::make_shared<Worker>(Worker{std::move(f), false}));
  }

  AgentLink Handles() const { return AgentLink{exitRequest_, exitCompleted_}; }

  // Waits for the stop request (or the link's own end), tears the current
  // connection down, and reports completion once the body and every worker
  // have returned.
  void StartExitWatcher() {
    auto self = shared_from_this();
    rt::Go("linkExitWatcher", [self] {
      rt::Select()
          .recv<rt::Unit>(self->exitRequest_, [](std::optional<rt::Unit>) {})
          .recv<rt::Unit>(self->intExit_->Ch(), [](std::optional<rt::Unit>) {})
          .wait();
      self->intExit_->Close();
      {
        std::lock_guard<std::mutex> lk(self->mu_);
        self->closeConnLocked();
      }
      self->wg_.wait();
      self->bodyDone_->recv();
      self->exitCompleted_->close();
    });
  }

  // The link body; a fault in it leaves the link's state for the next run.
  void Body() {
    record(checkin::kStarted);
    try {
      loop();
    } catch (...) {
      record(checkin::kExited);
      throw;
    }
    record(checkin::kExited);
    intExit_->Close();
    bodyDone_->close();
  }

 private:
  void loop() {
    for (;;) {
      // Every worker of the previous connection has returned.
      wg_.wait();
      bool shortLived = false;
      {
        std::lock_guard<std::mutex> lk(mu_);
        std::erase_if(workers_, [](const WorkerPtr& w) { return w->finished; });
        if (workers_.empty()) intExit_->Close();
        if (connectedAt_) {
          // A peer that accepts and drops the connection at once gets the
          // same pause as a failed connect instead of a busy loop.
          shortLived = clock_.Now() - *connectedAt_ < kReconnectInterval;
          connectedAt_.reset();
        }
      }
      if (shortLived) pause();
      bool exiting;
      {
        std::lock_guard<std::mutex> lk(mu_);
        closeConnLocked();
        exiting = intExit_->IsClosed();
      }
      if (exiting) return;

      auto [conn, err] = DialUnix(socket_, peerCheck_, writeTimeout_);
      if (err) {
        record(checkin::kError);
        if (++failures_ % kDialWarnEvery == 0) log::Warnf("error dialing connection: %v", err);
        pause();
        continue;
      }
      record(checkin::kOK);
      std::lock_guard<std::mutex> lk(mu_);
      if (intExit_->IsClosed()) {
        conn->Shutdown();
        continue;  // the top of the loop returns
      }
      conn_ = conn;
      restart_ = std::make_shared<MulticloseChan>("restartActive2");
      connectedAt_ = clock_.Now();
      for (const WorkerPtr& w : workers_) startWorkerLocked(w, conn, restart_);
    }
  }

  void startWorkerLocked(const WorkerPtr& w, const ConnPtr& conn, const MulticloseChanPtr& restart) {
    wg_.add(1);
    auto self = shared_from_this();
    try {
      rt::Go("linkWorker", [self, w, conn, restart] {
        const CommFuncExitcode code = w->fn(conn, restart);
        self->workerDone(w, code, conn, restart);
      });
    } catch (...) {
      wg_.done();
      throw;
    }
  }

  void workerDone(const WorkerPtr& w, CommFuncExitcode code, const ConnPtr& conn, const MulticloseChanPtr& restart) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (code == kCommFinished) {
        w->finished = true;
      } else {
        // This worker's connection, even if the loop has moved on. The
        // signal comes first, so a sibling woken by the shutdown sees why.
        restart->Close();
        conn->Shutdown();
        if (code >= kCommStop) intExit_->Close();
      }
    }
    wg_.done();
  }

  // Raises the restart signal before the shutdown wakes the workers.
  void closeConnLocked() {
    restart_->Close();
    if (conn_) conn_->Shutdown();
    conn_.reset();
  }

  // Waits the reconnect interval, or less when the link is to stop.
  void pause() {
    auto due = rt::MakeChan<rt::Unit>(1);
    rt::TimerPtr t = clock_.AfterFunc(kReconnectInterval, [due] { due->close(); });
    rt::Select()
        .recv<rt::Unit>(due, [](std::optional<rt::Unit>) {})
        .recv<rt::Unit>(intExit_->Ch(), [](std::optional<rt::Unit>) {})
        .wait();
    t->Stop();
  }

  // Records the link's status under its check-in name, when it has one.
  void record(const char* status) {
    if (checkins_ != nullptr && !checkinName_.empty()) checkins_->Update(checkinName_, status, "");
  }

  const std::string socket_;
  checkin::Table* const checkins_;
  const std::string checkinName_;
  rt::Clock& clock_;
  const PeerCheck peerCheck_;
  const rt::Duration writeTimeout_;
  const rt::ChanPtr<rt::Unit> exitRequest_, exitCompleted_, bodyDone_;
  const MulticloseChanPtr intExit_;

  std::mutex mu_;
  rt::WaitGroup wg_;                 // running workers
  std::vector<WorkerPtr> workers_;   // remaining workers, in order
  ConnPtr conn_;                     // the current connection, if any
  MulticloseChanPtr restart_;        // the current connection's restart signal
  std::optional<rt::WallTime> connectedAt_;
  uint32_t failures_ = 0;            // failed connects over the link's life
};

}  // namespace

AgentLink ConnectAgents(const std::string& socket, checkin::Table* checkins, const std::string& checkinName,
                        Runner runner, std::vector<CommFunc> userf, const LinkOptions& opts) {
  if (userf.empty()) {
    AgentLink done{rt::MakeChan<rt::Unit>(0), rt::MakeChan<rt::Unit>(0)};
    done.exitCompleted->close();
    return done;
  }
  auto link = std::make_shared<ActiveLink>(socket, checkins, checkinName, std::move(userf), opts);
  link->StartExitWatcher();
  std::function<void()> body = [link] { link->Body(); };
  if (runner) {
    runner(std::move(body));
  } else {
    rt::Go("connectAgents", [body = std::move(body)] { robustly::Run(body, nullptr); });
  }
  return link->Handles();
}

void ExitRequestSlot::Set(rt::ChanPtr<rt::Unit> exitRequest) {
  std::lock_guard<std::mutex> lk(mu_);
  ch_ = std::move(exitRequest);
  if (closed_ && ch_) ch_->close();
}

void ExitRequestSlot::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  if (ch_) ch_->close();
}

bool ExitRequestSlot::IsSet() {
  std::lock_guard<std::mutex> lk(mu_);
  return ch_ != nullptr;
}

}  // namespace qx::common
