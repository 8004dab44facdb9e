// The local agent link: keeps a unix stream connection to a companion agent
// on the same host and runs a fixed set of workers on each connection. The
// link connects (the companion listens), reconnects when a worker asks for
// it or the connection fails, and stops on request or when every worker has
// finished.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/link/conn.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"

namespace qx::common {

// A worker's answer.
using CommFuncExitcode = uint8_t;
inline constexpr CommFuncExitcode kCommReconnect = 0;  // new connection, every remaining worker again
inline constexpr CommFuncExitcode kCommFinished = 1;   // this worker is done; the others go on
inline constexpr CommFuncExitcode kCommStop = 2;       // (or more) the link stops

// Pause after a failed connect, and after a connection that ended sooner.
inline constexpr rt::Duration kReconnectInterval = std::chrono::milliseconds(250);
// Every how many failed connects a warning is logged.
inline constexpr uint32_t kDialWarnEvery = 240;

// A signal that can be raised any number of times but fires once: its
// queue is closed at the first Close.
class MulticloseChan {
 public:
  explicit MulticloseChan(std::string name) : ch_(rt::MakeChan<rt::Unit>(0)), name_(std::move(name)) {}
  void Close() {
    if (exiting_.fetch_add(1) + 1 == 1) ch_->close();
  }
  bool IsClosed() const { return exiting_.load() != 0; }
  // Closed when the signal fires; for a select.
  const rt::ChanPtr<rt::Unit>& Ch() const { return ch_; }
  const std::string& Name() const { return name_; }

 private:
  rt::ChanPtr<rt::Unit> ch_;
  std::atomic<uint32_t> exiting_{0};
  std::string name_;
};
using MulticloseChanPtr = std::shared_ptr<MulticloseChan>;

// A worker: runs on one connection until it answers. restart fires when
// that connection is being torn down; a worker blocked in a read or write
// on the connection is woken by the same tear-down.
using CommFunc = std::function<CommFuncExitcode(const ConnPtr& conn, const MulticloseChanPtr& restart)>;

// Runs a function (the link body), on a task of its own or not.
using Runner = std::function<void(std::function<void()>)>;

struct LinkOptions {
  rt::Clock* clock = nullptr;  // the real clock when none
  PeerCheck peer_check;        // DefaultPeerCheck when none
  rt::Duration write_timeout = kLinkWriteTimeout;
};

struct AgentLink {
  // Send on it or close it to stop the link.
  rt::ChanPtr<rt::Unit> exitRequest;
  // Closed once the link has stopped and every worker has returned.
  rt::ChanPtr<rt::Unit> exitCompleted;
};

// Starts the link to the unix socket at `socket`. checkinName (may be
// empty) is the task name whose status the link records in `checkins`
// (none: nothing is recorded; else it must outlive the link): "Started",
// "Error" after a failed connect, "OK" after a good one, "Exited" at the
// end. With no runner the body runs on a new task under the robust task
// runner with its default limits. With no workers nothing starts and
// exitCompleted is already closed.
AgentLink ConnectAgents(const std::string& socket, checkin::Table* checkins, const std::string& checkinName,
                        Runner runner, std::vector<CommFunc> userf, const LinkOptions& opts = {});

// Where a link leaves its stop request for the task that started it; safe
// to use from both. A Close that comes before the link has filled it in is
// kept and stops the link as soon as it does.
class ExitRequestSlot {
 public:
  void Set(rt::ChanPtr<rt::Unit> exitRequest);
  void Close();
  bool IsSet();

 private:
  std::mutex mu_;
  rt::ChanPtr<rt::Unit> ch_;
  bool closed_ = false;
};

}  // namespace qx::common
