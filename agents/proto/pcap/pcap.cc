#include "agents/proto/pcap/pcap.h"

#include <stdio_ext.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/gofmt/gofmt.h"
#include "core/netaddr/netaddr.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/fault.h"
#include "core/runtime/task.h"

namespace qx::pcap {

namespace {

constexpr const char* kNotOpen = "pcap handle is not open";

// libpcap's error buffer, zero-filled for every call that may write it.
struct ErrBuf {
  char buf[PCAP_ERRBUF_SIZE] = {};
  std::string Text() const { return std::string(buf, strnlen(buf, sizeof buf)); }
};

rt::Error CodeError(int rc) { return rt::Error::New(gofmt::Sprintf("%s(errnum=%d)", "", rc)); }

// Serialises device listings process-wide.
std::mutex findDevsMux;

}  // namespace

counters::Counter PcapCounters::*DecodeErrCounter(pkt::PktDecodeStatus status) {
  using P = counters::Counter PcapCounters::*;
  static constexpr P kByStatus[pkt::kNumDecodeStatus] = {
      nullptr,
      &PcapCounters::decode_err_long,
      &PcapCounters::decode_err_short,
      &PcapCounters::decode_err_sll,
      &PcapCounters::decode_err_eth,
      &PcapCounters::decode_err_bsd,
      &PcapCounters::decode_err_unkdlt,
      &PcapCounters::decode_err_invip4,
      &PcapCounters::decode_err_invtcp4,
      &PcapCounters::decode_err_inv4,
      &PcapCounters::decode_err_invip6,
      &PcapCounters::decode_err_invtcp6,
      &PcapCounters::decode_err_inv6,
      &PcapCounters::decode_err_unknown,
  };
  const auto i = static_cast<size_t>(status);
  return i < pkt::kNumDecodeStatus ? kByStatus[i] : &PcapCounters::decode_err_unknown;
}

Pcap::Pcap(Token, std::string fileName, std::string device)
    : FileName(std::move(fileName)), Device(std::move(device)) {}

Pcap::~Pcap() { Close(); }

rt::Result<PcapPtr> Create(const std::string& device) {
  auto h = std::make_shared<Pcap>(Pcap::Token{}, "", device);
  ErrBuf eb;
  h->handle_ = pcap_create(device.c_str(), eb.buf);
  if (h->handle_ == nullptr) return {h, rt::Error::New(eb.Text())};
  return {h, rt::Error()};
}

rt::Result<PcapPtr> OpenOffline(const std::string& path) {
  auto h = std::make_shared<Pcap>(Pcap::Token{}, path, "");
  rt::Error err = h->OpenFile();
  return {h, err};
}

rt::Error Pcap::OpenFile() {
  ErrBuf eb;
  pcap_t* p = pcap_open_offline(FileName.c_str(), eb.buf);
  if (p == nullptr) return rt::Error::New(eb.Text());
  // Only the capture task reads the file: the stream needs no lock of its
  // own, which costs atomic operations on every read of a record.
  if (FILE* f = pcap_file(p)) __fsetlocking(f, FSETLOCKING_BYCALLER);
  Snaplen = pcap_snapshot(p);
  int dlt = pcap_datalink(p);
  if (dlt < 0) {
    pcap_close(p);
    return rt::Error::New(gofmt::Sprintf("invalid DLT %d", dlt));
  }
  std::lock_guard lk(m_);
  if (handle_ != nullptr) pcap_close(handle_);
  handle_ = p;
  datalinkType_ = dlt;
  return rt::Error();
}

rt::Error Pcap::SetBufferSize(int32_t size) {
  if (size < 0) return rt::Error::New("negative buffer size");
  if (handle_ == nullptr) return rt::Error::New(kNotOpen);
  int rc = pcap_set_buffer_size(handle_, size);
  if (rc < 0) return CodeError(rc);
  bufferSize_ = size;
  return rt::Error();
}

rt::Error Pcap::SetSnaplen(int32_t snaplen) {
  if (handle_ == nullptr) return rt::Error::New(kNotOpen);
  int rc = pcap_set_snaplen(handle_, snaplen);
  if (rc != 0) return CodeError(rc);
  Snaplen = snaplen;
  return rt::Error();
}

rt::Error Pcap::SetPromisc(bool promisc) {
  if (handle_ == nullptr) return rt::Error::New(kNotOpen);
  int rc = pcap_set_promisc(handle_, promisc ? 1 : 0);
  if (rc != 0) return CodeError(rc);
  Promisc = promisc ? 1 : 0;
  return rt::Error();
}

rt::Error Pcap::SetTimeout(int32_t timeoutMs) {
  if (handle_ == nullptr) return rt::Error::New(kNotOpen);
  int rc = pcap_set_timeout(handle_, timeoutMs);
  if (rc != 0) return CodeError(rc);
  Timeout = timeoutMs;
  return rt::Error();
}

rt::Error Pcap::Activate() {
  if (handle_ == nullptr) return rt::Error::New(kNotOpen);
  int rc = pcap_activate(handle_);
  if (rc != 0) return CodeError(rc);
  int dlt = pcap_datalink(handle_);
  if (dlt < 0) return rt::Error::New(gofmt::Sprintf("invalid DLT %d", dlt));
  datalinkType_ = dlt;
  return rt::Error();
}

rt::Error Pcap::JoinFanout(FanoutGroup& group) {
  if (handle_ == nullptr) return rt::Error::New(kNotOpen);
  const int fd = pcap_fileno(handle_);
  // Fragments are put together before the hash, so that they go where the
  // rest of their connection goes. The first member asks the kernel for an
  // id no other group of the host uses.
  const bool first = group.id == 0;
  uint16_t mode = PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_DEFRAG;
  if (first) mode |= PACKET_FANOUT_FLAG_UNIQUEID;
  // The group's size is given with the first join and repeated with every
  // further one; a kernel that takes only the id and mode refuses the larger
  // argument with EINVAL, and the first member then makes the group without
  // a size (the further members join the same way).
  const bool sized = first || group.closed;
  if (sized) {
    fanout_args args{};
    args.id = group.id;
    args.type_flags = mode;
    args.max_num_members = group.members;
    if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &args, sizeof args) == 0) {
      group.closed = true;
    } else if (!first || errno != EINVAL) {
      return rt::Error::New(gofmt::Sprintf("joining fanout group %d: %s", group.id, rt::ErrnoText(errno)));
    }
  }
  if (!group.closed) {
    const uint32_t arg = uint32_t{group.id} | (uint32_t{mode} << 16);
    if (setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0) {
      return rt::Error::New(gofmt::Sprintf("joining fanout group %d: %s", group.id, rt::ErrnoText(errno)));
    }
  }
  if (first) {
    uint32_t got = 0;
    socklen_t len = sizeof got;
    if (getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &got, &len) != 0) {
      return rt::Error::New(gofmt::Sprintf("reading the fanout group: %s", rt::ErrnoText(errno)));
    }
    group.id = static_cast<uint16_t>(got & 0xffff);
  }
  return rt::Error();
}

int32_t Pcap::Datalink() {
  if (handle_ == nullptr) return -1;
  return pcap_datalink(handle_);
}

namespace {

// Whether the kernel holds a filter on a live handle's socket: libpcap
// removes it when the kernel refuses the new one. The socket option answers
// the attached filter's length. Not a socket (a capture file), or a kernel
// without the option: true, nothing to tell.
bool KernelHoldsFilter(pcap_t* p) {
  const int fd = pcap_fileno(p);
  if (fd < 0) return true;
  socklen_t len = 0;
  if (getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &len) != 0) return true;
  return len > 0;
}

}  // namespace

const rt::Error& ErrFilterTooLong() {
  static const rt::Error err = rt::Error::New("filter too long");
  return err;
}

rt::Result<uint32_t> Pcap::Setfilter(const std::string& expr, uint32_t maxInstructions) {
  if (handle_ == nullptr) return {0, rt::Error::New(kNotOpen)};
  bpf_program prog{};
  if (pcap_compile(handle_, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) return {0, GetErr()};
  uint32_t count = prog.bf_len;
  if (maxInstructions > 0 && count > maxInstructions) {
    pcap_freecode(&prog);
    return {count, ErrFilterTooLong().WrapAs(gofmt::Sprintf("filter of %d instructions, more than %d", count,
                                                                maxInstructions))};
  }
  if (pcap_setfilter(handle_, &prog) == -1) {
    rt::Error err = GetErr();
    pcap_freecode(&prog);
    return {0, err};
  }
  Filters.push_back(expr);
  pcap_freecode(&prog);
  FilterInUserSpace = !KernelHoldsFilter(handle_);
  return {count, rt::Error()};
}

namespace {

// How far past the frame handed on the loop asks for a batch's memory.
constexpr size_t kPrefetchBytes = 512;
// Frames the calling task reads from libpcap at a time: it holds the handle
// only while it copies them.
constexpr int kOwnStep = 256;
// How long the calling task may go without reading libpcap while frames
// wait there before the helper reads them for it; the task pushes the
// helper's alarm back at most every kRearmEvery.
constexpr auto kBehind = std::chrono::milliseconds(4);
constexpr auto kRearmEvery = std::chrono::milliseconds(1);

// Whether a read of the descriptor would find something at once.
bool readable(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

// Frames read from libpcap, one after the other: each a pcap_pkthdr followed
// by its captured bytes, at 8-byte boundaries.
struct Pcap::ReadBatch {
  std::unique_ptr<uint8_t[]> bytes;
  size_t cap = 0;
  size_t used = 0;  // bytes written
  size_t pos = 0;   // where the loop stands
  int frames = 0;
  int delivered = 0;  // frames the loop handed on

  explicit ReadBatch(size_t capacity) : bytes(new uint8_t[capacity]), cap(capacity) {}

  static size_t recordBytes(uint32_t caplen) { return (sizeof(pcap_pkthdr) + caplen + 7) & ~size_t{7}; }
  bool fits(uint32_t caplen) const { return recordBytes(caplen) <= cap - used; }
  void add(const pcap_pkthdr& hdr, const u_char* data) {
    std::memcpy(bytes.get() + used, &hdr, sizeof hdr);
    std::memcpy(bytes.get() + used + sizeof hdr, data, hdr.caplen);
    used += recordBytes(hdr.caplen);
    ++frames;
  }
  bool done() const { return pos >= used; }
  int framesLeft() const { return frames - delivered; }
  void reset() {
    used = 0;
    pos = 0;
    frames = 0;
    delivered = 0;
  }
};

// Emptied batches of one loop, kept for reuse by whoever reads next; beyond a
// few they are freed, so that a burst does not hold its memory afterwards.
struct Pcap::Spares {
  static constexpr size_t kKept = 4;
  std::mutex mu;
  std::vector<ReadBatchPtr> batches;

  ReadBatchPtr take(size_t atLeast) {
    if (atLeast <= kReadBatchBytes) {
      std::lock_guard<std::mutex> lk(mu);
      if (!batches.empty()) {
        ReadBatchPtr b = std::move(batches.back());
        batches.pop_back();
        return b;
      }
    }
    return std::make_unique<ReadBatch>(std::max(atLeast, kReadBatchBytes));
  }
  void give(ReadBatchPtr b) {
    if (b->cap != kReadBatchBytes) return;
    b->reset();
    std::lock_guard<std::mutex> lk(mu);
    if (batches.size() < kKept) batches.push_back(std::move(b));
  }
};

// libpcap's packet handler of a read: copies each frame into batches and
// hands every full one on, and the last one when the read is done.
struct Pcap::Copier {
  Spares* spares = nullptr;
  std::function<void(ReadBatchPtr)> out;
  ReadBatchPtr filling;
  std::exception_ptr fault;

  static void onFrame(u_char* user, const pcap_pkthdr* hdr, const u_char* bytes) {
    auto* c = reinterpret_cast<Copier*>(user);
    if (c->fault) return;  // the rest of this read goes with the loop
    // No exception may unwind through libpcap: keep it for the loop.
    try {
      if (c->filling != nullptr && !c->filling->fits(hdr->caplen)) c->handOver();
      if (c->filling == nullptr) c->filling = c->spares->take(ReadBatch::recordBytes(hdr->caplen));
      c->filling->add(*hdr, bytes);
    } catch (...) {
      c->fault = std::current_exception();
    }
  }
  void handOver() {
    if (filling == nullptr || filling->frames == 0) return;
    out(std::move(filling));
    filling = nullptr;
  }
};

// A live capture's helper: a task that reads libpcap for the loop when the
// loop has not read it for kBehind while frames wait there (it is busy with
// the frames it took, or has no processor), as much as the read-ahead has
// room for. Otherwise the loop reads libpcap itself and works on the frames
// while they are in its own caches, and the helper sleeps: each read of the
// loop pushes back the helper's alarm, and while nothing comes the helper
// waits for the capture to become readable. Both read libpcap under readMu,
// and neither waits for anything else while it holds it (only libpcap may
// wait there for frames): the loop holds it while it copies, the helper
// while it copies what fits in the read-ahead, which it hands over once it
// has let go.
struct Pcap::Helper {
  Helper(pcap_t* h, size_t queueBatches, Spares* spares)
      : handle(h),
        fd(pcap_get_selectable_fd(h)),
        alarm(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        queue(queueBatches) {
    rt::Check(alarm >= 0 && wake >= 0, "the capture helper cannot make its descriptors");
    copier.spares = spares;
    copier.out = [this](ReadBatchPtr b) { read.push_back(std::move(b)); };
  }
  ~Helper() {
    ::close(alarm);
    ::close(wake);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pcap_t* const handle;
  const int fd;     // libpcap's, readable when frames wait
  const int alarm;  // a timer: the loop has not read libpcap for kBehind
  const int wake;   // the loop asks the helper to end
  std::mutex readMu;
  rt::Chan<ReadBatchPtr> queue;  // closed by the helper when it ends
  std::atomic<bool> ended{false};  // a read of the helper's was broken or failed
  std::string readErr;             // libpcap's text of the failure; written before `ended`
  std::atomic<bool> stop{false};
  rt::WaitGroup done;
  Copier copier;  // the helper's own
  std::vector<ReadBatchPtr> read;  // what its last read copied
  // Batches read and not yet queued: the loop, which reads after them,
  // takes them first.
  std::atomic<size_t> unsent{0};
  // Bytes a frame took in the read-ahead lately, to know how many fit.
  size_t recordBytes = 256;
  // The loop's: when it last pushed the alarm back.
  std::chrono::steady_clock::time_point armed{};

  // (Re)starts the alarm, kBehind from now.
  void arm() const {
    itimerspec t{};
    t.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(kBehind).count();
    ::timerfd_settime(alarm, 0, &t, nullptr);
  }
  // The loop has read libpcap: the alarm goes off kBehind later at the soonest.
  void loopRead() {
    const auto now = std::chrono::steady_clock::now();
    if (now - armed < kRearmEvery) return;
    armed = now;
    arm();
  }

  void run() {
    bool waitTraffic = false;  // the capture was drained: wait for frames, not for the alarm
    arm();
    while (!stop.load()) {
      pollfd fds[2] = {{wake, POLLIN, 0}, {waitTraffic ? fd : alarm, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (stop.load() || (fds[0].revents & POLLIN) != 0) break;
      if (fds[1].revents == 0) continue;
      if (waitTraffic) {
        // Frames come again: the loop has kBehind to read them.
        waitTraffic = false;
        arm();
        continue;
      }
      uint64_t expirations = 0;
      if (::read(alarm, &expirations, sizeof expirations) != sizeof expirations) continue;  // pushed back meanwhile
      if (!readable(fd)) {
        waitTraffic = true;
        continue;
      }
      readForTheLoop();
      if (ended.load()) break;
      arm();
    }
    // The batch it was filling goes last.
    {
      std::lock_guard<std::mutex> rl(readMu);
      copier.handOver();
      unsent.store(read.size());
    }
    sendRead();
    queue.close();
  }

  // Reads what waits in libpcap, as much as the read-ahead has room for,
  // unless the loop is reading; then hands over the batches it filled
  // (waiting for room if the frames took more than they did lately). The
  // batch it is still filling stays with it: a later read goes on filling
  // it, and the loop takes it before it reads itself, so that slow reads do
  // not fill the read-ahead with batches of a few frames.
  void readForTheLoop() {
    const size_t room = queue.cap() - std::min(queue.len(), queue.cap());
    if (room == 0) return;  // the loop has not taken what was read yet: the rest waits in libpcap
    {
      std::unique_lock<std::mutex> rl(readMu, std::try_to_lock);
      if (!rl || stop.load()) return;
      const size_t partial = copier.filling != nullptr ? copier.filling->used : 0;
      const size_t fit = std::max<size_t>((room * kReadBatchBytes - std::min(partial, kReadBatchBytes)) / recordBytes, 1);
      const int n = pcap_dispatch(handle, static_cast<int>(std::min<size_t>(fit, INT32_MAX)), &Copier::onFrame,
                                  reinterpret_cast<u_char*>(&copier));
      unsent.store(read.size());
      if (n < 0 || copier.fault) {
        if (n == PCAP_ERROR) readErr = pcap_geterr(handle);
        ended.store(true);  // a break or an error ends the loop
        return;             // (the batch being filled goes when the helper ends)
      }
    }
    sendRead();
  }

  // Queues what the last read filled.
  void sendRead() {
    for (ReadBatchPtr& b : read) {
      if (b->frames > 0) recordBytes = std::max<size_t>(b->used / static_cast<size_t>(b->frames), 1);
      queue.send(std::move(b));
      unsent.fetch_sub(1);
    }
    read.clear();
  }

  // The loop's, holding readMu: the batch the helper is still filling, to
  // hand on before the loop reads itself.
  ReadBatchPtr takeFilling() {
    if (copier.filling == nullptr || copier.filling->frames == 0) return nullptr;
    return std::exchange(copier.filling, nullptr);
  }

  // From now on the helper reads nothing more and ends.
  void requestStop() {
    stop.store(true);
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Ends the helper, taking what it still hands over (it may be waiting for
  // room in the read-ahead) until it has ended. A read of its own still
  // waiting in libpcap, for frames that do not come, after a while is broken
  // by `wake`.
  void finish(const std::function<void()>& wake, const std::function<void(ReadBatchPtr)>& take) {
    requestStop();
    const auto since = std::chrono::steady_clock::now();
    bool woken = false;
    for (;;) {
      rt::RecvStatus st = rt::RecvStatus::kEmpty;
      std::optional<ReadBatchPtr> got = queue.recv_for(std::chrono::milliseconds(5), &st);
      if (got) {
        take(std::move(*got));
        continue;
      }
      if (st == rt::RecvStatus::kClosed) break;
      if (!woken && std::chrono::steady_clock::now() - since > std::chrono::milliseconds(50)) {
        wake();
        woken = true;
      }
    }
    done.wait();
  }
};

bool Pcap::deliver(const pcap_pkthdr& hdr, const uint8_t* bytes) {
  counters_.captured.Add();
  pkt::PktDecodeStatus st = pkt::NewPacketAllocless(hdr, bytes, datalinkType_, Packet);
  if (st != pkt::PktDecodeStatus::Ok) {
    (counters_.*DecodeErrCounter(st)).Add();
    return false;
  }
  return loopCallback_(Packet);
}

bool Pcap::deliverBatch(ReadBatch& b, int64_t& left, int& sinceIdle, const std::function<void()>& idle) {
  while (!b.done()) {
    if (left == 0) return true;
    pcap_pkthdr hdr;
    std::memcpy(&hdr, b.bytes.get() + b.pos, sizeof hdr);
    const uint8_t* data = b.bytes.get() + b.pos + sizeof hdr;
    b.pos += ReadBatch::recordBytes(hdr.caplen);
    ++b.delivered;
    if (left > 0) --left;
    // Frames another task wrote are most likely in another processor's
    // cache: ask for the next ones while this one is worked on.
    const uint8_t* ahead = b.bytes.get() + b.pos;
    const uint8_t* end = b.bytes.get() + std::min(b.used, b.pos + kPrefetchBytes);
    for (; ahead < end; ahead += 64) __builtin_prefetch(ahead, 0);
    if (deliver(hdr, data)) return true;
    if (++sinceIdle >= kIdleEvery && idle) {
      sinceIdle = 0;
      idle();
    }
  }
  return false;
}

size_t Pcap::ReadAheadBytes() const {
  constexpr size_t kLibpcapDefaultBuffer = 2 << 20;
  return bufferSize_ > 0 ? static_cast<size_t>(bufferSize_) : kLibpcapDefaultBuffer;
}

// One run of the read loop: where the frames come from, what was read and
// not yet handed on, and how the run ends.
struct Pcap::Loop {
  Loop(Pcap& p, int count, const std::function<void()>& idle) : p(p), idle(idle), left(count > 0 ? count : -1) {
    FILE* file = pcap_file(p.handle_);
    offline = file != nullptr;
    // A capture read from a pipe can block between two frames of one read,
    // holding back those before: there, every frame is a read of its own.
    struct stat st {};
    stream = offline && (::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode));
    // Where to look whether a read would wait (a regular file never does).
    fd = !offline ? pcap_get_selectable_fd(p.handle_) : stream ? ::fileno(file) : -1;
    copier.spares = &spares;
    copier.out = [this](ReadBatchPtr b) { own.push_back(std::move(b)); };
    // Frames an earlier loop left come first; `count` holds for them too.
    earlier = std::exchange(p.carried_, {});
    if (!offline && count <= 0) {
      helper = std::make_shared<Helper>(p.handle_, std::max<size_t>(p.ReadAheadBytes() / kReadBatchBytes, 2), &spares);
      helper->done.add();
      rt::Go("pcap.Read", [self = p.shared_from_this(), h = helper] {
        h->run();
        h->done.done();
      });
    }
  }

  Pcap& p;
  const std::function<void()>& idle;
  bool offline = false, stream = false;
  int fd = -1;
  int64_t left;  // frames still to hand on; negative: no limit
  Spares spares;
  Copier copier;                   // the loop's own reads
  std::vector<ReadBatchPtr> own;   // what the last of them copied
  std::shared_ptr<Helper> helper;  // live captures only
  std::vector<ReadBatchPtr> earlier;
  size_t nextEarlier = 0;
  ReadBatchPtr current;  // the batch being handed on
  int sinceIdle = 0;
  std::string readErr;  // libpcap's text of a failed read of the loop's own
  bool stopped = false;  // by the callback, a fault or the count: what is left is kept
  std::exception_ptr fault;

  // Hands on one batch; false when the loop stops within it (the rest of it
  // is kept for the next loop).
  bool take(ReadBatchPtr b) {
    current = std::move(b);
    if (p.deliverBatch(*current, left, sinceIdle, idle)) {
      stopped = true;
      if (!current->done()) p.carried_.push_back(std::move(current));
      current = nullptr;
      return false;
    }
    spares.give(std::move(current));
    current = nullptr;
    return true;
  }

  // One step: a batch read earlier or by the helper, or a read of the
  // loop's own and its frames. False once the reading has ended.
  bool step() {
    if (stopped || left == 0) return false;
    if (nextEarlier < earlier.size()) return take(std::move(earlier[nextEarlier++]));
    // What the helper read comes before what the loop reads next.
    std::optional<ReadBatchPtr> got;
    if (helper != nullptr && helper->queue.try_recv(got) == rt::RecvStatus::kOk) return take(std::move(*got));
    // Nothing waits: hand on what was kept back before a read that may wait.
    if (sinceIdle > 0 && !readable(fd)) {
      sinceIdle = 0;
      if (idle) idle();
    }
    bool more = true;
    if (!readOwn(more)) return more;
    for (ReadBatchPtr& b : own) {
      if (stopped) {
        p.carried_.push_back(std::move(b));  // after the rest of the batch the loop stopped in
      } else {
        take(std::move(b));
      }
    }
    own.clear();
    return more && !stopped;
  }

  // The loop's own read, holding the helper off meanwhile; false when the
  // helper read first (its batches are taken first) or has ended the
  // reading (`more` false then).
  bool readOwn(bool& more) {
    std::unique_lock<std::mutex> rl;
    if (helper != nullptr) {
      rl = std::unique_lock<std::mutex>(helper->readMu);
      if (helper->queue.len() > 0 || helper->unsent.load() > 0) {
        rl.unlock();
        if (std::optional<ReadBatchPtr> b = helper->queue.recv()) take(std::move(*b));
        return false;
      }
      if (helper->ended.load()) {
        more = false;
        return false;
      }
      if (ReadBatchPtr b = helper->takeFilling()) {
        rl.unlock();
        take(std::move(b));
        return false;
      }
    }
    const int step = stream ? 1 : left > 0 ? static_cast<int>(std::min<int64_t>(left, kOwnStep)) : kOwnStep;
    const int n = pcap_dispatch(p.handle_, step, &Copier::onFrame, reinterpret_cast<u_char*>(&copier));
    copier.handOver();
    // A break, an error, the end of the file or of the count ends the reading.
    more = (n > 0 || (n == 0 && !offline)) && !(left > 0 && n >= left);
    if (n == PCAP_ERROR) readErr = pcap_geterr(p.handle_);
    if (helper != nullptr) {
      helper->loopRead();
      if (!more) helper->requestStop();  // it reads no more once the loop lets go
    }
    if (copier.fault) std::rethrow_exception(copier.fault);
    return true;
  }

  // After a fault: what was read and not handed on is kept, in order.
  void keepRest() {
    stopped = true;
    if (current != nullptr && !current->done()) p.carried_.push_back(std::move(current));
    for (size_t i = nextEarlier; i < earlier.size(); ++i) p.carried_.push_back(std::move(earlier[i]));
    for (ReadBatchPtr& b : own) {
      if (b != nullptr) p.carried_.push_back(std::move(b));
    }
    own.clear();
  }

  // Ends the helper; what it read before it ended is handed on unless the
  // loop stopped.
  void endHelper() {
    if (helper == nullptr) return;
    helper->finish([this] { p.breakNow(); },
                   [this](ReadBatchPtr b) {
                     if (stopped) {
                       p.carried_.push_back(std::move(b));
                       return;
                     }
                     try {
                       take(std::move(b));
                     } catch (...) {
                       fault = std::current_exception();
                       keepRest();
                     }
                   });
    if (!fault && helper->copier.fault) fault = helper->copier.fault;
    if (readErr.empty()) readErr = helper->readErr;
  }
};

void Pcap::LoopWithCallbackAllocless(int count, PacketCallback callback, const std::function<void()>& idle) {
  if (handle_ == nullptr) return;
  loopCallback_ = callback;
  Loop loop(*this, count, idle);
  try {
    while (loop.step()) {
    }
  } catch (...) {
    loop.fault = std::current_exception();
    loop.keepRest();
  }
  loop.endHelper();
  loopErr_ = loop.readErr.empty() ? rt::Error{} : rt::Error::New(loop.readErr);
  if (!loop.fault && idle) {
    try {
      idle();
    } catch (...) {
      loop.fault = std::current_exception();
    }
  }
  loopCallback_ = PacketCallback{};
  if (loop.fault) std::rethrow_exception(loop.fault);
}

void Pcap::breakNow() {
  std::lock_guard lk(m_);
  if (handle_ != nullptr) pcap_breakloop(handle_);
}

void Pcap::BreakLoop() {
  // The task keeps the handle alive; Close and the break take m_, so a
  // break that comes after Close finds no libpcap handle and does nothing.
  rt::Go("pcap.BreakLoop", [self = shared_from_this()] { self->breakNow(); });
  rt::RealClock().SleepFor(std::chrono::milliseconds(1));
}

stat::Stat Pcap::Counters() const {
  // The statistics hold 32-bit counts: they wrap as libpcap's own do.
  stat::Stat s;
  for (int i = 1; i < pkt::kNumDecodeStatus; i++) {
    const auto status = static_cast<pkt::PktDecodeStatus>(i);
    const auto n = static_cast<uint32_t>((counters_.*DecodeErrCounter(status)).Load());
    if (n != 0) s.DecodeErr.emplace(pkt::String(status), n);
  }
  s.Captured = static_cast<uint32_t>(counters_.captured.Load());
  return s;
}

rt::Result<std::optional<stat::Stat>> Pcap::Getstats() {
  pcap_stat ps{};
  {
    std::lock_guard lk(m_);
    if (handle_ == nullptr) return {std::nullopt, rt::Error::New(kNotOpen)};
    if (pcap_stats(handle_, &ps) == -1) return {std::nullopt, rt::Error::New(pcap_geterr(handle_))};
  }
  stat::Stat s = Counters();
  s.Received = ps.ps_recv;
  s.Dropped = ps.ps_drop;
  s.IfDropped = ps.ps_ifdrop;
  return {std::move(s), rt::Error()};
}

rt::Error Pcap::GetErr() {
  if (handle_ == nullptr) return rt::Error::New(kNotOpen);
  return rt::Error::New(pcap_geterr(handle_));
}

void Pcap::Close() {
  std::lock_guard lk(m_);
  if (handle_ == nullptr) return;
  pcap_close(handle_);
  handle_ = nullptr;
}

std::string InterfaceFlags::String() const {
  static constexpr const char* kNames[] = {"up", "broadcast", "loopback", "pointtopoint", "multicast"};
  std::string s;
  for (size_t i = 0; i < std::size(kNames); i++) {
    if ((bits & (1u << i)) == 0) continue;
    if (!s.empty()) s += '|';
    s += kNames[i];
  }
  return s.empty() ? "0" : s;
}

namespace detail {

std::vector<Interface> ConvertDevs(const pcap_if_t* devs) {
  static constexpr std::array<uint8_t, 6> kLoopbackHw = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
  static constexpr std::array<uint8_t, 6> kOtherHw = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  std::vector<Interface> out;
  for (const pcap_if_t* d = devs; d != nullptr; d = d->next) {
    if (d->name == nullptr || d->name[0] == '\0') break;
    Interface ifc;
    ifc.Name = d->name;
    if (d->description != nullptr) ifc.Description = d->description;
    ifc.Flags.bits = FlagUp;
    if ((d->flags & PCAP_IF_LOOPBACK) != 0) {
      ifc.Flags.bits |= FlagLoopback;
      ifc.HardwareAddr = kLoopbackHw;
    } else {
      ifc.HardwareAddr = kOtherHw;
    }
    for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      // Other families (packet sockets and the like) carry no IP address.
      if (std::optional<netaddr::IP> ip = netaddr::FromSockaddr(a->addr)) ifc.Addresses.push_back(std::move(*ip));
    }
    if (!ifc.Addresses.empty()) out.push_back(std::move(ifc));
  }
  return out;
}

}  // namespace detail

rt::Result<std::vector<Interface>> FindAllDevs() {
  std::lock_guard lk(findDevsMux);
  ErrBuf eb;
  pcap_if_t* devs = nullptr;
  if (pcap_findalldevs(&devs, eb.buf) == -1 || devs == nullptr) {
    if (devs != nullptr) pcap_freealldevs(devs);
    return {{}, rt::Error::New(eb.Text())};
  }
  std::vector<Interface> out = detail::ConvertDevs(devs);
  pcap_freealldevs(devs);
  return {std::move(out), rt::Error()};
}

rt::Result<Interface> FindOneDev(const std::string& name) {
  auto [devs, err] = FindAllDevs();
  if (err) return {Interface{}, rt::ErrEOF()};
  for (auto& d : devs) {
    if (d.Name == name) return {std::move(d), rt::Error()};
  }
  return {Interface{}, rt::ErrEOF()};
}

}  // namespace qx::pcap
