// The connection sniffer: captures the TCP traffic of one capture device (or
// one capture file) to and from the server endpoints, tracks each client
// connection in a table bounded by an LRU list, reports connection events and
// hands every segment to the connection's reassembly, on the capture task or
// on the connection's own task.
//
// Use (the run loop):
//   SnifferSettings s;  // max-conn, capture-mode, buffers, vlan, ...
//   s.connectionEvents = lruChannel;
//   auto [sniffer, err] = NewTcpConnectionSniffer(device, s, factory);  // or NewTcpDumpSniffer(file, binding, s, factory)
//   if (err) log::Fatalf("error creating sniffer: %s", err.String());
//   sniffer->Run();  // returns when the capture has ended
//
// A live device captured in sync mode may be split into lanes: capture
// handles of one kernel fanout group, which hands each connection's frames,
// both directions, to one of them. Each lane reads and decodes its share on
// a task of its own, with a table of its own (max-conn shared out between
// them), so that a busy device is decoded on several processors at once
// without a hand-off between tasks. The sniffer answered is the first lane;
// it runs the others and its statistics add up all of them.
//
// All running sniffers (lanes included) share one registry and its mutex,
// which also guards the capture handles. Each sniffer's connection table and
// LRU list have a mutex of their own, taken in the asynchronous modes only
// (in sync mode no other task touches them): the per-packet path takes it
// once, does one table lookup, and releases it before it closes a
// connection, sends an event, calls the reassembly or queues a segment; a
// segment of the connection of the segment before, when nothing changed the
// table meanwhile, takes no lock at all. The byte and packet counters are
// kept on the capture task and added to the process's whenever the loop
// idles. When one sniffer's capture ends it stops all others.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/pcap/stat/stat.h"
#include "agents/proto/tcp/sniffer/async_workers.h"
#include "agents/proto/tcp/sniffer/netdevice.h"
#include "agents/proto/tcp/sniffer/progress.h"
#include "agents/proto/tcp/sniffer/reader/tcp_connection_handler.h"
#include "agents/proto/tcp/sniffer/sniffer_connection_state.h"
#include "agents/proto/tcp/sniffer/tcp_connection.h"
#include "agents/proto/utils/u64dllist/u64dllist.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/stage.h"

namespace qx::sniffer {

// The smallest capture read time-out used, in milliseconds.
inline constexpr int32_t kMinSnifferTimeoutMs = 25;

// How long the end of a capture waits for connection tasks to finish.
inline constexpr rt::Duration kAsyncConnsShutdownWait = std::chrono::seconds(5);

// The capture handle as the sniffer drives it.
class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  // Asks the running loop to end; callable from any task, never waits for the loop.
  virtual void BreakLoop() = 0;
  // Closes the handle; later calls and later breaks do nothing.
  virtual void Close() = 0;
  virtual int32_t Datalink() = 0;
  virtual rt::Result<std::optional<stat::Stat>> GetStats() = 0;
  // Reads until the loop ends, calling `idle` on this task whenever it has
  // handed on every frame read so far, and at least every 4,096 frames
  // (pcap::Pcap::LoopWithCallbackAllocless).
  virtual void LoopWithCallbackAllocless(int count, pcap::PacketCallback callback,
                                         const std::function<void()>& idle) = 0;
  // pcap::Pcap::Setfilter.
  virtual rt::Result<uint32_t> Setfilter(const std::string& expr, uint32_t maxInstructions) = 0;
  // After Setfilter: the kernel refused the filter and libpcap applies it.
  virtual bool FilterInUserSpace() { return false; }
  // After a loop: the read failure that ended it, if one did.
  virtual rt::Error LoopErr() { return {}; }
  // A live handle's share of the device's frames (pcap::Pcap::JoinFanout);
  // other handles cannot share.
  virtual rt::Error JoinFanout(pcap::Pcap::FanoutGroup& group);
};

// TcpPacketGenerator over a libpcap handle.
class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(pcap::PcapPtr h) : h_(std::move(h)) {}
  void BreakLoop() override { h_->BreakLoop(); }
  void Close() override { h_->Close(); }
  int32_t Datalink() override { return h_->Datalink(); }
  rt::Result<std::optional<stat::Stat>> GetStats() override { return h_->Getstats(); }
  void LoopWithCallbackAllocless(int count, pcap::PacketCallback callback,
                                 const std::function<void()>& idle) override {
    h_->LoopWithCallbackAllocless(count, callback, idle);
  }
  rt::Result<uint32_t> Setfilter(const std::string& expr, uint32_t maxInstructions) override {
    return h_->Setfilter(expr, maxInstructions);
  }
  bool FilterInUserSpace() override { return h_->FilterInUserSpace; }
  rt::Error LoopErr() override { return h_->LoopErr(); }
  rt::Error JoinFanout(pcap::Pcap::FanoutGroup& group) override { return h_->JoinFanout(group); }

 private:
  pcap::PcapPtr h_;
};

// What a sniffer is created with, from the agent's options.
struct SnifferSettings {
  int64_t maxConn = 8000;                    // max-conn: connections tracked at once, at least 1
  CapSyncMode syncMode = CapSyncMode::kSync; // capture-mode
  int64_t streamLengthLimit = 400;           // stream-length-limit: segments stored per direction; 0 or below: none
  int64_t inbuflen = 8388608;                // capture-buflen (live only): each lane's, all within max(it, 32 MiB)
  int64_t snaplen = 65552;                   // capture-snaplen (live only)
  int64_t timeoutMs = 0;                     // capture-timeout (live only); at least kMinSnifferTimeoutMs is used
  bool supportIPv6 = false;                  // IPv6 capture (capture files: ::1 joins the test device)
  int64_t vlanLevel = 0;                     // vlan-level
  int64_t vlanId = 0;                        // vlan-id
  uint8_t captureSubsampling = 0;            // capture-subsampling, cut to 8 bits
  // Connection events; none: no events are sent. Sends block while it is full.
  rt::ChanPtr<ConnectionState> connectionEvents;
  // Quiet-period waits of connection tasks and the end-of-capture wait for
  // them; none: the real clock. Must outlive every connection task.
  rt::Clock* clock = nullptr;
  // Workers that run the connections of the asynchronous modes.
  size_t asyncWorkers = kDefaultAsyncWorkers;
  // Lanes of a live capture in sync mode (at most max-conn); 1: one handle.
  // A kernel that cannot share a device's frames out leaves one lane; the
  // lanes' fanout group is made for as many handles as they are, so that no
  // other socket can join it.
  size_t captureLanes = 1;
  // How a live capture opens each of its handles, given the kernel buffer
  // it is to have; none: customPcapOpenLive on the device with the settings
  // above. A handle answered with an error is closed by the caller.
  std::function<rt::Result<std::shared_ptr<TcpPacketGenerator>>(int32_t bufferSize)> openHandle;
};

// Lanes a live capture in sync mode uses unless told otherwise: one per
// processor the agent may run on, at most kMaxCaptureLanes.
inline constexpr size_t kMaxCaptureLanes = 4;
size_t DefaultCaptureLanes();

class TcpConnectionSniffer;
using TcpConnectionSnifferPtr = std::shared_ptr<TcpConnectionSniffer>;

// A sniffer on a live device: opens it (inside the server's network
// namespace when one was joined), installs the filter. Errors: an invalid
// setting, "Openlive(%s) failed: %s", and those of the set-up ("sniffer.setup
// error: %v" for a device without endpoints or with an error, "Error:
// setting filter [%s] on %s failed: %s").
rt::Result<TcpConnectionSnifferPtr> NewTcpConnectionSniffer(const Netdevice& device,
                                                            const SnifferSettings& settings,
                                                            TcpConnectionHandlerFactory handlerFactory);

// A sniffer over a capture file, its binding text resolved against the test
// device (127.0.0.1 and ::1). Errors as above, and "OpenOffline(%s) failed: %s\n".
rt::Result<TcpConnectionSnifferPtr> NewTcpDumpSniffer(const std::string& dumpfile, const std::string& bindings,
                                                      const SnifferSettings& settings,
                                                      TcpConnectionHandlerFactory handlerFactory);

// Opens and activates a live handle; each failed step is logged with its name.
rt::Result<pcap::PcapPtr> customPcapOpenLive(const std::string& device, int32_t bufferSize, int32_t snaplen,
                                             bool promisc, int32_t timeoutMs);

// Bytes (IP and TCP headers and payload) of every request and response
// packet seen by all sniffers since start.
std::pair<uint64_t, uint64_t> GetGlobalStats();

// Stops the loop of every running sniffer.
void nukeAllSniffers();

// Set to 1 whenever a request or response segment with payload is handed to
// a connection; the capture watchdog reads and clears them.
extern std::atomic<uint32_t> sniffedRequest;
extern std::atomic<uint32_t> sniffedResponse;

// Connection keys: the client endpoint as (address part << 16) | port, where
// an IPv4 address is its 32-bit packet word and an IPv6 address a 48-bit fold
// of its 16 bytes.
uint64_t ipv6hash48(const uint8_t b[16]);
// ipv6hash48 of the 16 bytes held by four packet address words.
uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);
inline uint64_t tcpConnectionKey(bool isIPv4, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint16_t port) {
  const uint64_t addr = isIPv4 ? uint64_t{a0} : ipv6hash48_comp(a0, a1, a2, a3);
  return (addr << 16) | port;
}
inline uint64_t srcKey(const pkt::TcpPacket& p) {
  return tcpConnectionKey(p.IsIPv4, p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, p.Source);
}
inline uint64_t dstKey(const pkt::TcpPacket& p) {
  return tcpConnectionKey(p.IsIPv4, p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3, p.Dest);
}
// The key of a server endpoint, built the same way.
uint64_t bindingKey(const TCPAddr& a);

class TcpConnectionSniffer : public std::enable_shared_from_this<TcpConnectionSniffer> {
  struct Token {};

  // The mutex of the connection table and LRU list. Only the connection
  // tasks of the asynchronous modes touch them beside the capture task (a
  // connection that ends after a fault leaves the table, forget): the mutex
  // is taken once they may (share, before they start). In sync mode the
  // capture task alone uses them, and the per-packet path takes no lock.
  class TableMutex {
   public:
    void lock() {
      if (shared_) mu_.lock();
    }
    void unlock() {
      if (shared_) mu_.unlock();
    }
    void share() { shared_ = true; }

   private:
    std::mutex mu_;
    bool shared_ = false;
  };

 public:
  TcpConnectionSniffer(Token, const SnifferSettings& settings);
  ~TcpConnectionSniffer();
  TcpConnectionSniffer(const TcpConnectionSniffer&) = delete;
  TcpConnectionSniffer& operator=(const TcpConnectionSniffer&) = delete;

  // Registers the sniffer and captures until the loop ends (a break, a
  // capture error, the end of the file, or a fault of the reassembly or a
  // handler, which is logged); then closes every connection, waits up to 5 s
  // for connection tasks, unregisters, closes the handle and stops every
  // other sniffer. Runs once.
  void Run();

  // The handle's capture statistics with the connections tracked. The
  // end-of-data error once the sniffer is no longer registered or its handle
  // is closed.
  rt::Result<std::optional<stat::Stat>> GetPacketStats();

  const std::string& Device() const { return device_; }
  // The filter installed on the handle.
  const std::string& Filter() const { return filter_; }

 private:
  friend rt::Result<TcpConnectionSnifferPtr> NewTcpConnectionSniffer(const Netdevice&,
                                                                     const SnifferSettings&,
                                                                     TcpConnectionHandlerFactory);
  friend rt::Result<TcpConnectionSnifferPtr> NewTcpDumpSniffer(const std::string&, const std::string&,
                                                               const SnifferSettings&,
                                                               TcpConnectionHandlerFactory);
  friend void nukeAllSniffers();

  rt::Error setup(const Netdevice& device, TcpConnectionHandlerFactory handlerFactory, bool announce = true);
  void runLane();
  // This lane's statistics alone.
  rt::Result<std::optional<stat::Stat>> laneStats();
  void capture();
  // The idle step of the capture loop, and the counters it hands on.
  void onIdle();
  void flushTally();
  void closeAllConnections();
  void waitForConnectionTasks();
  void endOfCapture();
  static bool onPacketThunk(void* self, pkt::TcpPacket& p);
  bool onPacket(pkt::TcpPacket& p);
  using ConnectionTable = std::unordered_map<uint64_t, std::shared_ptr<tcpConnection>>;
  void closeOnFinOrRst(ConnectionTable::iterator it, bool fin, std::unique_lock<TableMutex>& lk);
  bool resentSyn(ConnectionTable::iterator it, const pkt::TcpPacket& p, std::unique_lock<TableMutex>& lk);
  void closing(ConnectionTable::iterator it, pkt::TcpPacket& p, uint64_t key, std::unique_lock<TableMutex>& lk);
  // A FIN or RST of a known connection (after its payload was handed over).
  void finOrRst(const pkt::TcpPacket& p, uint64_t key, std::unique_lock<TableMutex>& lk);
  // Whether a segment without SYN for a key not in the table belongs to a
  // connection that ended there (a late duplicate), and is dropped.
  bool endedBefore(uint64_t key, const pkt::TcpPacket& p);
  void rememberEnded(uint64_t key, uint32_t clientEnd);
  std::shared_ptr<tcpConnection> openConnection(uint64_t key, std::optional<rt::WallTime> synTs,
                                                std::unique_lock<TableMutex>& lk);
  void handOver(tcpConnection& conn, pkt::TcpPacket& p, bool hasPayload);
  void disposeConnection(uint64_t key, bool lru, std::unique_lock<TableMutex>* unlock);
  // Connection events are kept back on the capture task and handed on in
  // batches of at most kStageConnectionEvents, and whenever it idles: one
  // wake-up of their reader per batch, not per connection.
  static constexpr size_t kStageConnectionEvents = 64;
  void sendEvent(ConnectionState ev);
  void flushEvents();
  void forget(tcpConnection& c);
  void dropForgotten();

  const SnifferSettings settings_;
  rt::Clock* const clock_;
  rt::Stage<ConnectionState> stagedEvents_{kStageConnectionEvents};  // the capture task's only
  // The capture task's counts since it last idled.
  struct Tally {
    uint64_t requestPackets = 0, responsePackets = 0, requestBytes = 0, responseBytes = 0;
  } tally_;

  // The further lanes of a split capture (the first lane only), each run on
  // a task of its own by Run.
  std::vector<TcpConnectionSnifferPtr> lanes_;
  // The sniffer's name in the registry: the device, and the lane after it
  // for a further lane.
  std::string key_;
  // Lanes skip the frames captured before every lane had joined the fanout
  // group (by the sniffer's clock, which the kernel's time stamps follow):
  // until then a connection's frames may have gone to another lane. Each
  // skipped frame counts as early_frames_skipped.
  rt::WallTime notBefore_{};
  // The lane's statistics as last read, and kept when its handle closes:
  // they stand in for a lane that ended or failed to answer. Guarded by the
  // registry's mutex.
  std::optional<stat::Stat> lastStats_;
  // A lane's progress, for handlers waiting for another lane's connection:
  // busy from its first frame after an idle step until the next.
  std::unique_ptr<progress::Slot> progress_;
  bool progressBusy_ = false;
  rt::WallTime lastFrameTs_{};

  // Guarded by mu_.
  TableMutex mu_;
  ConnectionTable connections_;
  // How many connections the table holds, for the statistics, which read
  // it on other tasks.
  std::atomic<uint32_t> tracked_{0};
  void counted() { tracked_.store(static_cast<uint32_t>(connections_.size()), std::memory_order_relaxed); }
  // The connection of the last segment, for the segments that follow it
  // (consecutive segments of one connection are common): its key and
  // connection, valid (lastValid_) while it is in the table and the most
  // recently used there, so that such a segment needs neither the lookup
  // nor the mutex, nor a move in the LRU list. Set by the capture task
  // under mu_; cleared under mu_ by whatever takes a connection out of the
  // table or changes the list's order otherwise. A connection that leaves
  // the table on another task stays alive (forgotten_) until the capture
  // task drops it, after it saw the mark cleared.
  uint64_t lastKey_ = 0;
  tcpConnection* lastConn_ = nullptr;
  std::atomic<bool> lastValid_{false};
  // Under mu_: the connection was just found, or opened, and is at the back of the LRU list.
  void remember(uint64_t key, tcpConnection* c) {
    lastKey_ = key;
    lastConn_ = c;
    lastValid_.store(true, std::memory_order_release);
  }
  // Connections that left the table after a fault of their task, until the
  // capture task drops them between two reads.
  std::vector<std::shared_ptr<tcpConnection>> forgotten_;
  std::optional<u64dllist::List> idleConnByUsage_;
  // The list's order matters only once it is nearly full: a full table
  // evicts its front, the least recently used connection. Every use of a
  // connection is stamped (tcpConnection::lastUse, from useClock_); the
  // list follows the uses (exact) only while it is at least three quarters
  // full, and is put in the order of the stamps when it gets there, which
  // is the order the uses would have given it. Found below half full when a
  // connection is added, it no longer follows them. Under mu_.
  uint64_t useClock_ = 0;
  bool lruExact_ = false;
  void touch(tcpConnection& c) {
    c.lastUse = ++useClock_;
    if (lruExact_) idleConnByUsage_->MoveToBack(c.usageListNode);
  }
  // Before a connection is added: whether the list is to follow the uses.
  void lruMode();
  // The connections that ended last, with the client's next sequence number
  // then: a late segment of theirs opens no connection (kEndedKept, oldest
  // forgotten first).
  static constexpr size_t kEndedKept = 16384;
  std::unordered_map<uint64_t, uint32_t> ended_;
  std::deque<uint64_t> endedOrder_;
  TcpConnectionHandlerFactory handlerFactory_;
  // Guarded by the registry's mutex.
  std::shared_ptr<TcpPacketGenerator> handle_;

  // The factory's hooks, kept after handlerFactory_ is cleared.
  TcpConnectionHandlerFactory hooks_;
  // The handlers' state of this capture task (lane), for the connections it runs itself.
  std::unique_ptr<HandlerTask> task_;
  // The connection tasks of the asynchronous modes; none in sync mode.
  std::shared_ptr<AsyncWorkers> workers_;
  std::vector<TCPAddr> bindings_;
  std::vector<uint64_t> bindingKeys_;  // sorted
  bool isBinding(uint64_t k) const {
    // A few server endpoints are the rule: a scan is cheaper than a search.
    if (bindingKeys_.size() <= 4) {
      for (uint64_t b : bindingKeys_) {
        if (b == k) return true;
      }
      return false;
    }
    return std::binary_search(bindingKeys_.begin(), bindingKeys_.end(), k);
  }
  std::string device_;
  std::string filter_;
  bool ran_ = false;
};

}  // namespace qx::sniffer
