// What the frame loop hands around: the values that response handlers make of
// a response frame, the pending state remembered for a request until its
// response, and the opcode table that names each opcode's handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "agents/proto/cassa/frame.h"
#include "agents/proto/query/query_event.h"
#include "core/gofmt/gofmt.h"

namespace qx::cassa {

class CassaConnectionState;

// RESULT kinds (native protocol v4 section 4.2.5).
enum class resultType : uint8_t { Void = 1, Rows = 2, Set_keyspace = 3, Prepared = 4, Schema_change = 5 };
std::string_view String(resultType k);
inline gofmt::Arg ToArg(resultType k) { return gofmt::Arg::Stringer(std::string(String(k)), "cassa.resultType"); }

// A RESULT's value. Its texts view the frame's body: valid while the
// response is handled (until the next frame is read).
struct dtResult {
  sniffer::CaptureTime ts = sniffer::kZeroTime;
  std::string_view prepareID;  // Prepared: the prepared id bytes
  std::string_view db;         // keyspace of a Rows or Prepared global table spec, or of Set_keyspace
  uint64_t rowCount = 0;  // Rows: rows_count
  uint32_t warnings = 0;
  resultType kind = resultType::Void;
};

// An ERROR's value.
struct dtError {
  uint64_t code = 0;
  sniffer::CaptureTime ts = sniffer::kZeroTime;
};

// An AUTH_SUCCESS's value.
struct dtAuthSuccess {
  bool ok = true;
};

// What a response handler answers; monostate is "none" (a response that is
// not kept, or one that failed to parse).
using rspValue = std::variant<std::monostate, dtResult, dtError, dtAuthSuccess>;

// Go's %T and %#v of a response value, for debug lines.
gofmt::Arg TypeArg(const rspValue& v);
gofmt::Arg ValueArg(const rspValue& v);

enum class procResponseAction : uint8_t { emitNow = 0, drop = 1 };

// What is remembered about one request until its response or a flush.
class pendingState {
 public:
  virtual ~pendingState() = default;
  // The request's event, or null when it gives none.
  virtual query::QueryEventPtr getQueryEvent(const CassaConnectionState& conn) = 0;
  // Takes the response's value; answers whether to emit the event now or drop the entry.
  virtual procResponseAction processResponse(const rspValue& rsp, CassaConnectionState& conn) = 0;
  // Bytes this state holds beyond its fixed size (counted against the
  // connection's pending budget).
  virtual size_t heldBytes() const { return 0; }
  // Ends the state; the frequent kinds keep themselves for reuse by the
  // task (pending_pool.h) instead of being freed.
  virtual void recycle() { delete this; }
};

struct PendingDeleter {
  void operator()(pendingState* p) const noexcept { p->recycle(); }
};
using PendingPtr = std::unique_ptr<pendingState, PendingDeleter>;

template <class T, class... A>
PendingPtr MakePending(A&&... a) {
  return PendingPtr(new T(std::forward<A>(a)...));
}

// A request handler's answer: whether to track the request, and with which
// state (null: the entry only reserves the stream id).
struct reqOutcome {
  bool track = false;
  PendingPtr state;
};

using procReqFunc = reqOutcome (*)(const cassaFrame& frame, CassaConnectionState& conn);
using procRspFunc = rspValue (*)(const cassaFrame& frame);

struct opcodeDesc {
  bool isRequest = false;
  std::string_view name;
  procReqFunc procReq = nullptr;
  procRspFunc procRsp = nullptr;
};

// The opcode table entry of op, or null for an unknown opcode.
const opcodeDesc* lookupOpcode(uint8_t op);

// Request handlers.
reqOutcome procQuery(const cassaFrame& frame, CassaConnectionState& conn);
reqOutcome procPrepare(const cassaFrame& frame, CassaConnectionState& conn);
reqOutcome procExecute(const cassaFrame& frame, CassaConnectionState& conn);
reqOutcome procStartup(const cassaFrame& frame, CassaConnectionState& conn);
reqOutcome procOptions(const cassaFrame& frame, CassaConnectionState& conn);
reqOutcome procAuthResponse(const cassaFrame& frame, CassaConnectionState& conn);

// Response handlers.
rspValue procError(const cassaFrame& frame);
rspValue procResult(const cassaFrame& frame);
rspValue procReady(const cassaFrame& frame);
rspValue procAuthenticate(const cassaFrame& frame);
rspValue procSupported(const cassaFrame& frame);
rspValue procAuthChallenge(const cassaFrame& frame);
rspValue procAuthSuccess(const cassaFrame& frame);

}  // namespace qx::cassa
