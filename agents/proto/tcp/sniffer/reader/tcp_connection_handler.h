// The per-connection protocol handler that the reassembly drives.
//
// What a handler may rely on:
//  - OnRequest/OnResponse with a reader: the reader stands at (0, 0) over the
//    request or response direction, which is not empty. The time is the
//    capture time of the segment just stored (call made at once), or of the
//    last segment of the readable run (offer made by a flush).
//  - The bool answer matters only for the call made at once, for the first
//    segment of a message: true empties the direction, false keeps the
//    segment stored. For offers made by a flush the answer is ignored and
//    progress is the number of segments given back (TrimAndSave, Clear).
//  - Each byte of a direction is handed over once, in sequence order: bytes
//    that arrive again are trimmed, segments that arrive early wait for the
//    bytes before them. Bytes that will not come any more (the capture lost
//    them) are handed over as a hole: a reader's run ends there, and
//    HoleAfterRun tells its length; the handler moves past it with
//    SkipPastHole and finds where its messages resume.
//  - A direction that starts without its SYN (or starts over after the
//    connection lost track of it) begins as after a hole of unknown length
//    (TakeUnknownStart answers true once): where its messages begin is to be
//    found.
//  - An offer whose reader is Final may not wait: what the handler leaves
//    of the stored bytes is dropped, and the bytes after them continue the
//    stream, so it gives up the message they do not complete as one that
//    ran into a hole, and passes over the rest of it as it arrives.
//  - A request offer without a reader: the stored request data that the
//    handler could not consume even when final was dropped; forget the saved
//    position, and where messages resume. A response offer without a reader
//    ends a flush (below); the response direction's stored data was offered
//    to the end first.
//  - Every flush of both directions ends with OnResponse(kZeroTime, nullptr):
//    the handler ends all its pending requests.
//  - An unfinished message of one direction stays stored while the other
//    direction speaks (a pipelining client and its server talk at once); the
//    saved position of each direction stays valid until that direction is
//    offered without a reader. A saved position is the one TrimAndSave
//    answers, in the first entry: the reassembly may join the entries after
//    it into fewer (a message longer than stream-length-limit segments).
//  - OnReset and OnClear mark a new turn and a restart of the conversation.
//  - All calls for one connection come from one task at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

#include "agents/proto/tcp/sniffer/reader/tcp_reader.h"

namespace qx::common {
struct MetricAgentData;
}

namespace qx::sniffer {

// What a task that runs handlers keeps for them while it runs (results the
// handlers hand on in batches): made by the handler factory once per task
// (NewTask), owned by that task, and given to every handler before the task
// calls it (OnTask). Only that task touches it.
class HandlerTask {
 public:
  virtual ~HandlerTask() = default;
  // The owning task has nothing more to do for now, or ends
  // (TcpConnectionHandlerFactory below says when).
  virtual void Idle() = 0;
};

class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;

  // The task that calls this handler from now on (the capture task that
  // made the connection, then the worker that adopts it), before its other
  // calls; nullptr when the factory makes no task state.
  virtual void OnTask(HandlerTask* /*task*/) {}

  virtual void OnClear() = 0;
  // Never called by this agent.
  virtual void OnConninfo(const common::MetricAgentData* /*info*/) {}
  virtual bool OnRequest(CaptureTime t, TcpReader* r) = 0;
  virtual void OnReset() = 0;
  virtual bool OnResponse(CaptureTime t, TcpReader* r) = 0;
};

// Makes the handler of one new connection (called once per connection), and
// the state of each task that runs handlers (NewTask), and hears from the
// sniffer about those tasks:
//  - HandlerTask::Idle(): the owning task, which runs handlers, has nothing more to do
//    for now (the capture loop handed on every frame read so far, or 4,096
//    frames passed since its last Idle, and at the end of the capture; a
//    connection worker's queue ran empty, or it was busy for 100 ms). Handlers may keep results back until then (a batched
//    hand-off); every task that calls handlers calls Idle before it waits
//    or ends.
//  - Concurrent(progress): called once by a sniffer before its capture
//    starts when its connections' handlers run on several tasks at once (the
//    asynchronous capture modes, and a live capture in lanes), so that
//    handlers of different connections no longer see each other's results
//    in capture order. progress answers
//    how far in capture time every task with segments still to handle has
//    got (progress::Slowest): a handler that waits for another connection's
//    result waits that far.
// Any callable that makes handlers converts to a factory without hooks.
// How far in capture time the tasks that run handlers have got; kZeroTime
// before any segment.
using CaptureProgress = CaptureTime (*)();

class TcpConnectionHandlerFactory {
 public:
  using Make = std::function<std::unique_ptr<TcpConnectionHandler>()>;

  TcpConnectionHandlerFactory() = default;
  TcpConnectionHandlerFactory(std::nullptr_t) {}
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TcpConnectionHandlerFactory> &&
                                              std::is_invocable_r_v<std::unique_ptr<TcpConnectionHandler>, F&>>>
  TcpConnectionHandlerFactory(F make) : make_(std::move(make)) {}

  std::unique_ptr<TcpConnectionHandler> operator()() const { return make_(); }
  explicit operator bool() const { return static_cast<bool>(make_); }
  friend bool operator==(const TcpConnectionHandlerFactory& f, std::nullptr_t) { return !f.make_; }

  // The state of a new task that runs handlers; nullptr without the hook.
  std::unique_ptr<HandlerTask> NewTask() const { return task_ ? task_() : nullptr; }
  void Concurrent(CaptureProgress progress) const {
    if (concurrent_) concurrent_(progress);
  }
  TcpConnectionHandlerFactory& OnTask(std::function<std::unique_ptr<HandlerTask>()> f) {
    task_ = std::move(f);
    return *this;
  }
  TcpConnectionHandlerFactory& OnConcurrent(std::function<void(CaptureProgress)> f) {
    concurrent_ = std::move(f);
    return *this;
  }

 private:
  Make make_;
  std::function<std::unique_ptr<HandlerTask>()> task_;
  std::function<void(CaptureProgress)> concurrent_;
};

}  // namespace qx::sniffer
