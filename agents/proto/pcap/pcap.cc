#include "agents/proto/pcap/pcap.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <stdio_ext.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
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

int32_t Pcap::Datalink() {
  if (handle_ == nullptr) return -1;
  return pcap_datalink(handle_);
}

rt::Result<uint32_t> Pcap::Setfilter(const std::string& expr) {
  if (handle_ == nullptr) return {0, rt::Error::New(kNotOpen)};
  bpf_program prog{};
  if (pcap_compile(handle_, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) return {0, GetErr()};
  uint32_t count = prog.bf_len;
  if (pcap_setfilter(handle_, &prog) == -1) {
    rt::Error err = GetErr();
    pcap_freecode(&prog);
    return {0, err};
  }
  Filters.push_back(expr);
  pcap_freecode(&prog);
  return {count, rt::Error()};
}

// Frames read ahead, one after the other: each a pcap_pkthdr followed by its
// captured bytes, at 8-byte boundaries.
struct Pcap::ReadBatch {
  std::unique_ptr<uint8_t[]> bytes;
  size_t cap = 0;
  size_t used = 0;  // bytes written by the reading task
  size_t pos = 0;   // where the calling task stands
  int frames = 0;
  int delivered = 0;  // frames the calling task took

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

// The reading task of one loop and what it shares with the calling task.
struct Pcap::Reader {
  // Emptied batches kept for reuse; beyond these they are freed, so that a
  // burst does not hold its memory afterwards.
  static constexpr size_t kKeptSpares = 4;

  Reader(pcap_t* h, size_t queueBatches) : handle(h), queue(queueBatches) {}

  pcap_t* const handle;
  rt::Chan<ReadBatchPtr> queue;  // closed by the reading task when it ends
  std::atomic<bool> stop{false};  // the calling task asks the reading task to end
  std::exception_ptr fault;      // of the reading task, read once the queue is closed
  rt::WaitGroup ended;

  std::mutex sparesMu;
  std::vector<ReadBatchPtr> spares;

  // The reading task's own.
  ReadBatchPtr filling;

  ReadBatchPtr newBatch(size_t atLeast) {
    if (atLeast <= kReadBatchBytes) {
      std::lock_guard<std::mutex> lk(sparesMu);
      if (!spares.empty()) {
        ReadBatchPtr b = std::move(spares.back());
        spares.pop_back();
        return b;
      }
    }
    return std::make_unique<ReadBatch>(std::max(atLeast, kReadBatchBytes));
  }
  void giveBack(ReadBatchPtr b) {
    if (b->cap != kReadBatchBytes) return;
    b->reset();
    std::lock_guard<std::mutex> lk(sparesMu);
    if (spares.size() < kKeptSpares) spares.push_back(std::move(b));
  }

  // Hands the batch being filled to the calling task, waiting while the
  // read-ahead is full.
  void handOver() {
    if (filling == nullptr || filling->frames == 0) return;
    queue.send(std::move(filling));
    filling = nullptr;
  }

  // libpcap's packet handler of the reading task: copies the frame.
  static void onFrame(u_char* user, const pcap_pkthdr* hdr, const u_char* bytes) {
    auto* r = reinterpret_cast<Reader*>(user);
    if (r->fault) return;  // the rest of this read is dropped with the loop
    try {
      if (r->filling != nullptr && !r->filling->fits(hdr->caplen)) r->handOver();
      if (r->filling == nullptr) r->filling = r->newBatch(ReadBatch::recordBytes(hdr->caplen));
      r->filling->add(*hdr, bytes);
    } catch (...) {
      r->fault = std::current_exception();
    }
  }

  // The reading task: reads in steps of at most kIdleEvery frames (every
  // frame from a pipe, whose next frame may be long in coming) and hands
  // over what each step read, until the loop is broken, libpcap fails, the
  // file ends, `left` frames were read (negative: no limit) or the calling
  // task asks it to stop.
  void run(int64_t left, bool offline, bool stream) {
    const int step = stream ? 1 : kIdleEvery;
    try {
      while (left != 0 && !fault && !stop.load(std::memory_order_acquire)) {
        const int n = pcap_dispatch(handle, left > 0 ? static_cast<int>(std::min<int64_t>(left, step)) : step,
                                    &Reader::onFrame, reinterpret_cast<u_char*>(this));
        handOver();
        if (n < 0) break;  // an error or a break
        if (left > 0) left -= std::min<int64_t>(n, left);
        if (n == 0 && offline) break;  // the end of the file
      }
      handOver();
    } catch (...) {
      if (!fault) fault = std::current_exception();
    }
    queue.close();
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
    if (deliver(hdr, data)) return true;
    if (++sinceIdle >= kIdleEvery && idle) {
      sinceIdle = 0;
      idle();
    }
  }
  return false;
}

size_t Pcap::ReadAheadBytes() const {
  if (!FileName.empty()) return kFileReadAheadBytes;
  constexpr size_t kLibpcapDefaultBuffer = 2 << 20;
  return bufferSize_ > 0 ? static_cast<size_t>(bufferSize_) : kLibpcapDefaultBuffer;
}

void Pcap::LoopWithCallbackAllocless(int count, PacketCallback callback, const std::function<void()>& idle) {
  if (handle_ == nullptr) return;
  loopCallback_ = callback;
  FILE* file = pcap_file(handle_);
  const bool offline = file != nullptr;
  // A capture read from a pipe can block between two packets of one step,
  // holding back what the earlier ones made: there, every packet is a step.
  struct stat st {};
  const bool stream = offline && (::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode));
  // Frames an earlier loop left come first, then the reading task's; `count`
  // holds for both.
  std::vector<ReadBatchPtr> earlier = std::exchange(carried_, {});
  int64_t left = count > 0 ? count : -1;
  int64_t toRead = left;
  for (const ReadBatchPtr& b : earlier) {
    if (toRead > 0) toRead = std::max<int64_t>(toRead - b->framesLeft(), 0);
  }
  const size_t queueBatches = std::max<size_t>(ReadAheadBytes() / kReadBatchBytes, 2);
  auto reader = std::make_shared<Reader>(handle_, queueBatches);
  reader->ended.add();
  rt::Go("pcap.Read", [self = shared_from_this(), reader, toRead, offline, stream] {
    reader->run(toRead, offline, stream);
    reader->ended.done();
  });

  size_t nextEarlier = 0;
  ReadBatchPtr current;
  std::exception_ptr fault;
  int sinceIdle = 0;
  bool stopped = false;
  try {
    for (;;) {
      if (nextEarlier < earlier.size()) {
        current = std::move(earlier[nextEarlier++]);
      } else {
        std::optional<ReadBatchPtr> got = reader->queue.recv();
        if (!got) break;
        current = std::move(*got);
      }
      if (deliverBatch(*current, left, sinceIdle, idle)) {
        stopped = true;
        break;
      }
      reader->giveBack(std::move(current));
      // Caught up with the reading task: hand on what was kept back before waiting.
      if (nextEarlier >= earlier.size() && reader->queue.len() == 0 && idle) {
        sinceIdle = 0;
        idle();
      }
    }
  } catch (...) {
    fault = std::current_exception();
    stopped = true;
  }
  if (stopped) {
    // The reading task ends after its current step; a live read waiting for
    // frames is woken. What it read meanwhile is kept for the next loop.
    reader->stop.store(true, std::memory_order_release);
    if (!offline) breakNow();
    if (current != nullptr && !current->done()) carried_.push_back(std::move(current));
    for (size_t i = nextEarlier; i < earlier.size(); ++i) carried_.push_back(std::move(earlier[i]));
  }
  while (std::optional<ReadBatchPtr> got = reader->queue.recv()) carried_.push_back(std::move(*got));
  reader->ended.wait();
  if (!fault && idle) {
    try {
      idle();
    } catch (...) {
      fault = std::current_exception();
    }
  }
  loopCallback_ = PacketCallback{};
  if (!fault) fault = reader->fault;
  if (fault) std::rethrow_exception(fault);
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
      if (a->addr == nullptr) continue;
      if (a->addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        ifc.Addresses.push_back(gofmt::IP{std::vector<uint8_t>(b, b + 4)});
      } else if (a->addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->addr);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
        ifc.Addresses.push_back(gofmt::IP{std::vector<uint8_t>(b, b + 16)});
      }
      // Other families (packet sockets and the like) carry no IP address.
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
