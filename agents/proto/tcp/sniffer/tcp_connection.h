// Reassembly of one client connection: two directions of stored segments and
// the protocol handler they are offered to.
//
// The reassembly follows the request/response turn-taking of a client
// protocol. A change of the acknowledgement number seen in one direction means
// the other side has spoken: stored data of the previous turn is then pushed
// to the handler and dropped. Segments are ordered by sequence number only
// inside a direction and inside one turn.
//
// Synchronous mode: the capture task calls pushPacket and close. Asynchronous
// modes: setAsyncMode starts the connection's own task; the capture task then
// only copies segments and queues them (enqueue), and close sends the task its
// end marker. In both modes all handler calls of one connection come from one
// task at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/tcp/sniffer/reader/tcp_connection_handler.h"
#include "agents/proto/tcp/sniffer/reader/tcp_stream.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"

namespace qx::sniffer {

// Result of an offer of one direction's stored data.
enum class partialSendStatus : uint8_t {
  fail = 0,     // nothing consumed, nothing dropped
  sent = 1,     // some stored segments are gone, some remain
  cleared = 2,  // the direction is empty
};

// Values of tcpConnection::syncStatus.
inline constexpr uint32_t kSyncStatusSync = 0;
inline constexpr uint32_t kSyncStatusAsync = 1;
inline constexpr uint32_t kSyncStatusClosing = 2;
inline constexpr uint32_t kSyncStatusClosed = 3;

// Entries queued to a connection's own task.
inline constexpr size_t kPktChanCapacity = 100;

// Quiet-period waits of a connection's own task: a stored partial message is
// re-offered after the first wait when more of it arrived; waits double while
// nothing comes, and the first one longer than kAsyncForceAfter forces it.
inline constexpr rt::Duration kAsyncFirstWait = std::chrono::milliseconds(200);
inline constexpr rt::Duration kAsyncForceAfter = std::chrono::seconds(5);

// More unreadable segments than this behind a gap or an acknowledgement
// change make an offer without progress drop the readable run.
inline constexpr uint32_t kMaxUnreadableBehindGap = 16;

class tcpConnection;

// What a connection's own task needs from the sniffer that owns it.
struct AsyncHost {
  std::string device;                               // for the fault log line
  std::atomic<int32_t>* activeAsyncConns = nullptr;  // the sniffer's count of running connection tasks
  rt::Clock* clock = nullptr;                       // quiet-period waits
  // After a fault in the task: removes the connection from the sniffer's
  // table and LRU list if it is still there (under the sniffers' lock).
  std::function<void(tcpConnection&)> forget;
  // Optional observer of the task's waits, called before each one with its
  // length (0: a wait for the next entry only). Lets tests step a manual clock
  // in lockstep with the task.
  std::function<void(rt::Duration)> onWait;
};

class tcpConnection : public std::enable_shared_from_this<tcpConnection> {
 public:
  // streamLengthLimit: the most segments stored per direction; 0 or below: no limit.
  static std::shared_ptr<tcpConnection> New(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler,
                                            int64_t streamLengthLimit);

  // Stores one segment (a non-empty payload or a SYN) and offers data to the
  // handler as the turn-taking rules say. The record is the capture's: it is
  // copied only when it has to stay stored. Answers whether the segment stays
  // stored (pending).
  bool pushPacket(const pkt::TcpPacket& p);
  // The same for a segment that is already an owned copy (never copied again).
  bool pushPacket(PacketPtr p);
  // Flushes and empties both directions; always ends with OnResponse(kZeroTime, nullptr).
  void pushFIN();
  // Offers one direction's stored data; force drops what the handler cannot consume.
  partialSendStatus sendPartialPayload(bool isRequest, bool force);
  // Ends the connection: synchronously, or by sending the end marker to the
  // connection's own task. Idempotent.
  void close();

  // Starts the connection's own task; from now on segments go through enqueue.
  void setAsyncMode(AsyncHost host);
  // Capture task, asynchronous modes: queues an owned copy to the connection's
  // task, waiting while the queue is full. False when the segment was dropped
  // because the task has ended.
  bool enqueue(PacketPtr p);

  uint32_t syncStatus() const { return syncStatus_.load(std::memory_order_acquire); }

  // Kept for the sniffer (connection table, LRU list, events).
  const uint64_t key;
  int64_t synTs = 0;             // Unix nanoseconds of the opening SYN, 0 if none
  uint32_t usageListNode = 0;    // node in the sniffer's LRU list
  bool lastOpWasARequest = false;  // the last segment with payload was a request

  // Reassembly state; touched only by the task that owns the connection.
  tcpStream request;
  tcpStream response;
  uint32_t nextSequenceNumber = 0;  // follows the request data seen; responses must acknowledge exactly this
  bool processingResponse = false;  // the last data given to the handler was response data

  tcpConnection(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler, int64_t streamLengthLimit);

 private:
  bool pushImpl(const pkt::TcpPacket* p, PacketPtr owned);
  partialSendStatus _sendPartialPayload(bool isRequest, bool force);
  // Offers one direction's stored data, forced, until it is empty.
  void offerAll(bool isRequest);
  void pktProcessorFunc(const AsyncHost& host);
  bool offer(bool isRequest, CaptureTime t, TcpReader* r);
  void release();

  std::unique_ptr<TcpConnectionHandler> handler_;
  const int64_t streamLengthLimit_;
  std::atomic<uint32_t> syncStatus_{kSyncStatusSync};
  // Input of the connection's own task: owned copies, nullptr marks the end.
  rt::ChanPtr<PacketPtr> pktChan_;
};

}  // namespace qx::sniffer
