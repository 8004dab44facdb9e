#include "agents/proto/pcap/pcap.h"

#include <stdio_ext.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/netaddr/netaddr.h"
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

void Pcap::goCallbackLoopAllocless(u_char* user, const pcap_pkthdr* hdr, const u_char* bytes) {
  auto* h = reinterpret_cast<Pcap*>(user);
  h->counters_.captured.Add();
  pkt::PktDecodeStatus st = pkt::NewPacketAllocless(*hdr, bytes, h->datalinkType_, h->Packet);
  if (st != pkt::PktDecodeStatus::Ok) {
    (h->counters_.*DecodeErrCounter(st)).Add();
    return;
  }
  // No exception may unwind through libpcap: keep it, stop the loop, and
  // let LoopWithCallbackAllocless rethrow it once pcap_loop has returned.
  try {
    if (h->loopCallback_(h->Packet)) h->breakNow();
  } catch (...) {
    h->loopFault_ = std::current_exception();
    h->breakNow();
  }
}

void Pcap::LoopWithCallbackAllocless(int count, PacketCallback callback, const std::function<void()>& idle) {
  if (handle_ == nullptr) return;
  loopCallback_ = callback;
  loopFault_ = nullptr;
  if (!idle) {
    pcap_loop(handle_, count, &Pcap::goCallbackLoopAllocless, reinterpret_cast<u_char*>(this));
  } else {
    // pcap_loop in steps: a read returns after at most kIdleEvery packets,
    // a live read also when the buffer is drained or its time-out passes,
    // and a file read at its end (0 packets).
    FILE* file = pcap_file(handle_);
    const bool offline = file != nullptr;
    // A capture read from a pipe can block between two packets of one step,
    // holding back what the earlier ones made: there, every packet is a step.
    struct stat st {};
    const bool stream = offline && (::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode));
    const int step = stream ? 1 : kIdleEvery;
    int left = count;
    for (;;) {
      const int n = pcap_dispatch(handle_, count > 0 ? std::min(left, step) : step,
                                  &Pcap::goCallbackLoopAllocless, reinterpret_cast<u_char*>(this));
      if (n < 0 || loopFault_) break;  // an error or a break
      try {
        idle();
      } catch (...) {
        loopFault_ = std::current_exception();
        break;
      }
      if (count > 0 && (left -= n) <= 0) break;
      if (n == 0 && offline) break;  // the end of the file
    }
  }
  loopCallback_ = PacketCallback{};
  if (loopFault_) {
    std::exception_ptr fault = std::exchange(loopFault_, nullptr);
    std::rethrow_exception(fault);
  }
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
