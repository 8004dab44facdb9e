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
//  - A call without a reader: the stored data of that direction that the
//    handler could not consume was dropped; forget the saved position.
//  - Every flush of both directions ends with OnResponse(kZeroTime, nullptr):
//    the handler ends all its pending requests.
//  - OnReset and OnClear mark a new turn and a restart of the conversation.
//  - All calls for one connection come from one task at a time.
#pragma once

#include <functional>
#include <memory>

#include "agents/proto/tcp/sniffer/reader/tcp_reader.h"

namespace qx::common {
struct MetricAgentData;
}

namespace qx::sniffer {

class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;

  virtual void OnClear() = 0;
  // Never called by this agent.
  virtual void OnConninfo(const common::MetricAgentData* /*info*/) {}
  virtual bool OnRequest(CaptureTime t, TcpReader* r) = 0;
  virtual void OnReset() = 0;
  virtual bool OnResponse(CaptureTime t, TcpReader* r) = 0;
};

// Makes the handler of one new connection; called once per connection.
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace qx::sniffer
