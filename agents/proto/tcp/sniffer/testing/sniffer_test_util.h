// Test helpers for the connection sniffer: a handler factory whose handlers
// record what they are handed, a runner over capture files, and a log
// capture. Test-only; included by the sniffer's tests and benchmark.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "core/runtime/fault.h"
#include "log/log.h"
#include "tests/support/log_capture.h"

namespace qx::sniffer::testutil {

// How a test handler ends a call with a reader: what is left unread stays
// stored, its position saved (false), unless nothing is, which ends the
// stored bytes (true).
inline bool KeepUnread(TcpReader* r, Offset& saved) {
  if (r->PayloadStats().totalPackets == 0) {
    r->Clear();
    saved.Reset();
    return true;
  }
  saved = r->TrimAndSave();
  return false;
}

// What one connection's handler was handed.
struct Recorded {
  std::string request;   // request bytes consumed, in order
  std::string response;  // response bytes consumed, in order
  std::string origin;    // client endpoint of the first request reader
  std::vector<std::string> calls;
  bool released = false;
};

// How the handlers consume.
enum class Consume {
  kAll,     // everything readable, at every offer
  kFrames,  // whole native-protocol frames only (9-byte header, body length at bytes 5-8)
};

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  static std::shared_ptr<Recorder> Make(Consume c = Consume::kAll) {
    auto r = std::make_shared<Recorder>();
    r->consume_ = c;
    return r;
  }

  TcpConnectionHandlerFactory Factory() {
    auto self = shared_from_this();
    return [self]() -> std::unique_ptr<TcpConnectionHandler> {
      std::lock_guard<std::mutex> lk(self->mu_);
      self->conns_.push_back(Recorded{});
      return std::make_unique<Handler>(self, self->conns_.size() - 1);
    };
  }

  // Snapshot, in the order the handlers were made.
  std::vector<Recorded> Connections() {
    std::lock_guard<std::mutex> lk(mu_);
    return conns_;
  }
  // Every call of every handler as "<conn>:<call>", in the order made.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_;
  }
  // Blocks until n handlers have been released.
  void AwaitReleased(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] {
      size_t k = 0;
      for (const auto& c : conns_) k += c.released ? 1 : 0;
      return k >= n;
    });
  }

  // Waits (for real traffic) until pred(Connections()) holds or the timeout
  // passes; answers whether it holds.
  template <class Pred, class Rep, class Period>
  bool WaitFor(Pred pred, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(conns_); });
  }

  // OnClear of the first handler blocks until Unblock (a stuck decoder).
  void BlockFirstOnClear() {
    std::lock_guard<std::mutex> lk(mu_);
    blockClear_ = true;
  }
  void AwaitBlocked() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return blocked_; });
  }
  void Unblock() {
    std::lock_guard<std::mutex> lk(mu_);
    blockClear_ = false;
    cv_.notify_all();
  }
  // OnRequest of every handler faults.
  void FaultOnRequest() {
    std::lock_guard<std::mutex> lk(mu_);
    faultOnRequest_ = true;
  }

 private:
  class Handler : public TcpConnectionHandler {
   public:
    Handler(std::shared_ptr<Recorder> r, size_t id) : r_(std::move(r)), id_(id) {}
    ~Handler() override {
      std::lock_guard<std::mutex> lk(r_->mu_);
      r_->conns_[id_].released = true;
      r_->calls_.push_back(std::to_string(id_) + ":released");
      r_->cv_.notify_all();
    }
    void OnClear() override {
      Log("OnClear");
      std::unique_lock<std::mutex> lk(r_->mu_);
      if (id_ == 0 && r_->blockClear_) {
        r_->blocked_ = true;
        r_->cv_.notify_all();
        r_->cv_.wait(lk, [&] { return !r_->blockClear_; });
      }
    }
    void OnReset() override { Log("OnReset"); }
    bool OnRequest(CaptureTime, TcpReader* r) override { return On(0, r); }
    bool OnResponse(CaptureTime, TcpReader* r) override { return On(1, r); }

   private:
    void Log(const std::string& call) {
      std::lock_guard<std::mutex> lk(r_->mu_);
      r_->conns_[id_].calls.push_back(call);
      r_->calls_.push_back(std::to_string(id_) + ":" + call);
      r_->cv_.notify_all();
    }
    bool On(int dir, TcpReader* r) {
      const char* name = dir == 0 ? "OnRequest" : "OnResponse";
      if (r == nullptr) {
        Log(std::string(name) + "(nil)");
        saved_[dir].Reset();
        return false;
      }
      {
        std::lock_guard<std::mutex> lk(r_->mu_);
        if (dir == 0 && r_->faultOnRequest_) throw rt::Fault("recording handler fault");
      }
      r->Load(saved_[dir]);
      std::string got;
      for (;;) {
        uint32_t take = r->RemainingBytes();
        if (r_->consume_ == Consume::kFrames) take = FrameLength(r, take);
        if (take == 0) break;
        std::string buf(take, '\0');
        EXPECT_TRUE(r->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size())).ok());
        got += buf;
        if (r_->consume_ == Consume::kAll) break;
      }
      {
        std::lock_guard<std::mutex> lk(r_->mu_);
        Recorded& c = r_->conns_[id_];
        if (dir == 0 && c.origin.empty()) {
          TcpReader o = *r;
          c.origin = o.GetOrigin();
        }
        (dir == 0 ? c.request : c.response) += got;
        c.calls.push_back(std::string(name) + "(" + std::to_string(got.size()) + ")");
        r_->calls_.push_back(std::to_string(id_) + ":" + c.calls.back());
        r_->cv_.notify_all();
      }
      return KeepUnread(r, saved_[dir]);
    }
    // The length of the whole frame at the reader's position, or 0 when not
    // all of it is readable yet.
    static uint32_t FrameLength(TcpReader* r, uint32_t readable) {
      if (readable < 9) return 0;
      const Offset at = r->Position();
      uint8_t h[9];
      if (!r->Read(h).ok()) return 0;
      r->Load(at);
      const uint64_t len = 9 + (uint64_t{h[5]} << 24 | uint64_t{h[6]} << 16 | uint64_t{h[7]} << 8 | h[8]);
      return len <= readable ? static_cast<uint32_t>(len) : 0;
    }

    std::shared_ptr<Recorder> r_;
    size_t id_;
    Offset saved_[2];
  };

  std::mutex mu_;
  std::condition_variable cv_;
  Consume consume_ = Consume::kAll;
  std::vector<Recorded> conns_;
  std::vector<std::string> calls_;
  bool blockClear_ = false;
  bool blocked_ = false;
  bool faultOnRequest_ = false;
};

// Drains what is queued.
template <class T>
std::vector<T> Drain(rt::Chan<T>& ch) {
  std::vector<T> out;
  std::optional<T> v;
  while (ch.try_recv(v) == rt::RecvStatus::kOk) out.push_back(*v);
  return out;
}

// The events of a run as their numbers.
inline std::vector<int> EventNumbers(const std::vector<ConnectionState>& evs) {
  std::vector<int> out;
  for (ConnectionState e : evs) out.push_back(static_cast<int>(e));
  return out;
}

// Waits until pred holds, a minute at most: other tasks do the work (and
// nothing signals it), looked at every millisecond. Answers whether it holds.
template <class Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

using testsupport::LogCapture;

}  // namespace qx::sniffer::testutil
