// One libpcap capture handle (a live device or a capture file) and the
// allocation-free read loop that decodes every frame into a TCP segment.
//
// Typical use, live:
//   auto [h, err] = pcap::Create("any");
//   h->SetBufferSize(8 << 20); h->SetSnaplen(65552); h->SetTimeout(25); h->Activate();
//   h->Setfilter("tcp port 9042");
//   h->LoopWithCallbackAllocless(0, pcap::PacketCallback::Of(handler));
//   h->Close();
// and from a capture file: pcap::OpenOffline(path), Setfilter, the loop, Close.
// Errors are answered, not thrown; every error text is libpcap's own or one
// of the fixed texts below.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"
#include "agents/proto/pcap/stat/stat.h"
#include "core/counters/counters.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/error.h"

namespace qx::pcap {

// The per-packet callback of the allocation-free loop: a function pointer and
// the context it is called with, made once per loop, so the per-packet call
// is one indirect call and allocates nothing.
//
// The loop calls it on the task that runs the loop, with the handle's one
// reused record (Pcap::Packet) for every frame that decodes; frames that do
// not decode are counted and never reach it. The record and its Payload, a
// view into the loop's copy of the frame, are valid only until the call
// returns: a consumer that keeps a packet copies both first. The callback
// may change the record (the sniffer sets IsRequest). Answering true ends
// the loop after this packet. An exception thrown by the callback ends the
// loop and is rethrown by LoopWithCallbackAllocless once the reading has
// stopped.
struct PacketCallback {
  using Fn = bool (*)(void* ctx, pkt::TcpPacket& packet);
  Fn fn = nullptr;
  void* ctx = nullptr;

  bool operator()(pkt::TcpPacket& packet) const { return fn(ctx, packet); }

  // Calls f(packet) for any callable f answering bool; f is referred to, not
  // copied, and must outlive the loop.
  template <class F>
  static PacketCallback Of(F& f) {
    return PacketCallback{[](void* c, pkt::TcpPacket& p) -> bool { return (*static_cast<F*>(c))(p); }, &f};
  }
};

// A capture handle's own counters: every frame libpcap handed over, and the
// frames that did not decode, by decode status (pkt::PktDecodeStatus).
#define QX_PCAP_COUNTERS(X)                                                  \
  X(captured, "frames handed to the decoder, failed ones included")          \
  X(decode_err_long, "captured length greater than the frame length")        \
  X(decode_err_short, "captured length smaller than the frame length")       \
  X(decode_err_sll, "Linux cooked header with an unsupported protocol")      \
  X(decode_err_eth, "Ethernet frame with an unsupported type")               \
  X(decode_err_bsd, "loopback header with an unsupported address family")    \
  X(decode_err_unkdlt, "unsupported link type")                              \
  X(decode_err_invip4, "not IPv4 TCP, or IPv4 header length below 20")       \
  X(decode_err_invtcp4, "TCP header length below 20 in an IPv4 packet")      \
  X(decode_err_inv4, "IPv4 length too small or past the captured bytes")     \
  X(decode_err_invip6, "not IPv6, or the next header is not TCP")            \
  X(decode_err_invtcp6, "TCP header length below 20 in an IPv6 packet")      \
  X(decode_err_inv6, "IPv6 payload length too small or past the captured bytes") \
  X(decode_err_unknown, "any other decode status")
QX_COUNTER_SET(PcapCounters, QX_PCAP_COUNTERS);

// The counter of a failing decode status (Ok has none: nullptr).
counters::Counter PcapCounters::*DecodeErrCounter(pkt::PktDecodeStatus status);

class Pcap;
using PcapPtr = std::shared_ptr<Pcap>;

// A new live handle for `device` (pcap_create). On failure the handle is
// still answered, without a libpcap handle, together with libpcap's error.
rt::Result<PcapPtr> Create(const std::string& device);
// A new handle on a capture file, opened at once (OpenFile); the handle is
// answered together with the error of the open.
rt::Result<PcapPtr> OpenOffline(const std::string& path);

// Shared by reference between the capture task, which runs the loop and
// closes the handle after it, and the tasks that break the loop or read the
// statistics.
// The most instructions the kernel takes in a socket filter.
inline constexpr uint32_t kMaxKernelInstructions = 4096;

// The cause of Setfilter's refusal of a program longer than asked.
const rt::Error& ErrFilterTooLong();

class Pcap : public std::enable_shared_from_this<Pcap> {
  struct Token {};

 public:
  Pcap(Token, std::string fileName, std::string device);
  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  std::string FileName;              // capture file path; empty for live handles
  std::string Device;                // capture device; empty for file handles
  std::vector<std::string> Filters;  // every filter installed successfully, in order
  pkt::TcpPacket Packet;             // the record the loop decodes every frame into
  int32_t Snaplen = 0;               // set by SetSnaplen, or the file's snapshot length
  int32_t Promisc = 0;               // 1 once promiscuous mode was set
  int32_t Timeout = 0;               // read time-out in ms set by SetTimeout

  // pcap_open_offline on FileName; sets Snaplen and the link type. A link
  // type below 0 is "invalid DLT %d" and drops the libpcap handle.
  rt::Error OpenFile();
  // Live set-up, before Activate. A negative size is "negative buffer size"
  // without calling libpcap; libpcap's failures read "(errnum=<code>)".
  rt::Error SetBufferSize(int32_t size);
  rt::Error SetSnaplen(int32_t snaplen);
  rt::Error SetPromisc(bool promisc);
  rt::Error SetTimeout(int32_t timeoutMs);
  // pcap_activate; any answer but 0, warnings included, is "(errnum=<code>)"
  // and leaves the handle open for the caller to close.
  rt::Error Activate();
  // After Activate: shares the device's frames with the other handles of a
  // fanout group, the kernel handing each connection's frames, both
  // directions, to one of them (by a hash of its addresses and ports). A
  // group whose id is 0 is made anew, and its id is answered in `group.id`
  // for the others to join. The group is made for `group.members` handles:
  // once that many joined, the kernel refuses every further join (ENOSPC),
  // so that no other process can take a share of the frames. A kernel that
  // knows no group size makes the group without one, open to any process
  // allowed to capture, and answers `group.closed` false. Errors name the
  // system call's failure.
  struct FanoutGroup {
    uint16_t id = 0;
    uint16_t members = 0;
    bool closed = false;  // the kernel refuses joins past `members`
  };
  rt::Error JoinFanout(FanoutGroup& group);

  // pcap_datalink of the handle (not cached); -1 without a libpcap handle.
  int32_t Datalink();
  // The link type known since activation or file open; -1 before.
  int32_t DatalinkType() const { return datalinkType_; }

  // Compiles (optimised, netmask 0xffffffff) and installs a BPF filter and
  // answers its instruction count. On failure answers 0 and libpcap's error
  // and leaves Filters unchanged. Sets FilterInUserSpace. With
  // maxInstructions, a longer program is not installed: the answer is its
  // length with ErrFilterTooLong as the error's cause. (A live handle's
  // program is longer than a capture file's for the same filter: libpcap
  // also tests the VLAN tags that the kernel takes off the frame.)
  rt::Result<uint32_t> Setfilter(const std::string& expr, uint32_t maxInstructions = 0);
  // The kernel refused the live handle's last filter (too long, or out of
  // the socket's option memory), so libpcap applies it to a copy of every
  // frame: read from the socket after Setfilter, which then holds no filter.
  bool FilterInUserSpace = false;

  // Reads until `count` frames were read (0: no limit), the loop is broken,
  // an error occurs or the file ends; of these only an error is reported
  // (LoopErr). Every frame is counted, decoded into Packet and, when it
  // decodes, handed to `callback`, in capture order, on the calling task; a
  // failed frame is counted under its decode status and skipped. The handle
  // must stay open while the loop runs.
  //
  // The loop reads libpcap a few hundred frames at a time, copying them into
  // batches, and hands them on while they are in its own processor's caches.
  // A live handle also has a helper task, which does nothing but look every
  // few milliseconds whether frames have waited in libpcap for a while (the
  // loop is busy with the frames it took, or has no processor): then it reads
  // them for the loop, into a read-ahead of at most ReadAheadBytes(), so that
  // the kernel's buffer is drained however long the loop spends on a frame.
  // While the read-ahead is full the helper waits and the kernel's buffer
  // holds what comes meanwhile: nothing is lost that libpcap does not count
  // as dropped. A break ends the reading; what was read before it is still
  // handed on. Frames read but not handed on when a loop ends early (the
  // callback answered true or threw, or `count` was reached) are handed on
  // first by the next loop on the handle.
  //
  // The idle callback, if any, runs on the calling task before a read that
  // may wait (nothing is ready to read), at least every kIdleEvery frames
  // while it is busy, and when the loop ends, so that work the callback kept
  // back is handed on while the capture is quiet, and regularly while it is
  // busy. An exception from it ends the loop like one from the packet
  // callback.
  static constexpr int kIdleEvery = 4096;
  // Frames are copied into batches of this size (a larger frame gets a
  // batch of its own).
  static constexpr size_t kReadBatchBytes = 64 << 10;
  // The read-ahead of a live handle's helper: as much as its kernel buffer
  // (SetBufferSize; libpcap's default of 2 MiB when not set).
  size_t ReadAheadBytes() const;
  void LoopWithCallbackAllocless(int count, PacketCallback callback, const std::function<void()>& idle = {});
  // After a loop: libpcap's error when a failed read ended it (not a
  // break, nor the end of a file); none otherwise. Read on the loop's task.
  const rt::Error& LoopErr() const { return loopErr_; }

  // Asks libpcap to end the running loop, from any task: the request runs on
  // a task of its own and the caller only pauses 1 ms, never waiting for the
  // loop. A closed handle is left alone.
  void BreakLoop();

  // libpcap's received, dropped and interface-dropped counts with the
  // handle's own counters. A capture file answers libpcap's error (it keeps
  // no statistics) and no statistics.
  rt::Result<std::optional<stat::Stat>> Getstats();
  // Only the handle's own counters: Captured and DecodeErr, as in Getstats.
  stat::Stat Counters() const;
  // The handle's own counters by name (QX_PCAP_COUNTERS).
  counters::Snapshot CountersSnapshot() const { return counters_.Snapshot(); }

  // pcap_geterr of the handle.
  rt::Error GetErr();

  // Closes the libpcap handle, if there is one. Later calls do nothing.
  // Call it after the loop has returned.
  void Close();

 private:
  friend rt::Result<PcapPtr> Create(const std::string& device);
  friend rt::Result<PcapPtr> OpenOffline(const std::string& path);

  struct ReadBatch;
  struct Spares;
  struct Copier;
  struct Helper;
  struct Loop;
  using ReadBatchPtr = std::unique_ptr<ReadBatch>;

  // Counts and decodes one frame and hands it to the loop's callback;
  // answers true when the callback asks to stop.
  bool deliver(const pcap_pkthdr& hdr, const uint8_t* bytes);
  // Delivers the frames of a batch from where it stands, at most `left`
  // more (negative: no limit); answers true when the callback asked to stop
  // or `left` ran out (the batch then stands after the last frame taken).
  bool deliverBatch(ReadBatch& b, int64_t& left, int& sinceIdle, const std::function<void()>& idle);
  void breakNow();

  PacketCallback loopCallback_;
  pcap_t* handle_ = nullptr;
  std::mutex m_;  // held while the libpcap handle is closed, broken or asked for statistics
  int32_t datalinkType_ = -1;
  int32_t bufferSize_ = 0;  // set by SetBufferSize; 0: libpcap's default
  PcapCounters counters_;
  rt::Error loopErr_;  // the last loop's read failure
  // Frames an earlier loop read ahead and did not hand on, in order.
  std::vector<ReadBatchPtr> carried_;
};

// Interface flags as Go's net.Flags numbers them.
enum : uint32_t {
  FlagUp = 1u << 0,
  FlagBroadcast = 1u << 1,
  FlagLoopback = 1u << 2,
  FlagPointToPoint = 1u << 3,
  FlagMulticast = 1u << 4,
};
struct InterfaceFlags {
  uint32_t bits = 0;
  // Names joined by "|" in the order up, broadcast, loopback, pointtopoint,
  // multicast; "0" when none is set.
  std::string String() const;
};

// One capture device as libpcap lists it.
struct Interface {
  std::string Name;
  std::string Description;
  std::array<uint8_t, 6> HardwareAddr{};
  std::vector<gofmt::IP> Addresses;  // 4 or 16 bytes each, in libpcap's order
  InterfaceFlags Flags;              // up, and loopback for loopback devices
};

// The capture devices that have at least one IPv4 or IPv6 address, in
// libpcap's order; serialised process-wide. When libpcap fails, or finds
// nothing, no list and libpcap's error text (empty when it found nothing).
rt::Result<std::vector<Interface>> FindAllDevs();
// The first listed device named `name`; rt::ErrEOF() when the listing fails or
// has no such device.
rt::Result<Interface> FindOneDev(const std::string& name);

namespace detail {
// The walk of FindAllDevs over one libpcap device list.
std::vector<Interface> ConvertDevs(const pcap_if_t* devs);
}  // namespace detail

}  // namespace qx::pcap
