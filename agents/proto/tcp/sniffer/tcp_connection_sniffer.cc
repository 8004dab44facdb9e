#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>

#include "agents/proto/tcp/sniffer/bpf_filter.h"
#include "agents/proto/tcp/sniffer/capture_devices.h"
#include "agents/proto/tcp/sniffer/progress.h"
#include "agents/proto/tcp/sniffer/sniffer_counters.h"
#include "agents/sys/ps/server_netns.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/errorf.h"
#include "core/runtime/fault.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::sniffer {

std::atomic<uint32_t> sniffedRequest{0};
std::atomic<uint32_t> sniffedResponse{0};

namespace {

// The lock over the registry, the sniffers' capture handles, and the byte
// counters (added together, so that they are read together).
std::mutex runningSniffersMux;
// Made on first use; never destroyed, so a capture task that ends during the
// process's exit still finds it.
std::unordered_map<std::string, TcpConnectionSnifferPtr>& runningSniffers() {
  static auto* m = new std::unordered_map<std::string, TcpConnectionSnifferPtr>();
  return *m;
}


// Settings that cannot be used are refused before anything is opened.
rt::Error CheckSettings(const SnifferSettings& s) {
  if (s.maxConn < 1 || s.maxConn >= static_cast<int64_t>(u64dllist::kNone)) {
    return rt::Errorf("invalid max-conn %d: must lie in 1 to %d", s.maxConn, u64dllist::kNone - 1);
  }
  auto fitsInt32 = [](int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
  };
  if (!fitsInt32(s.inbuflen)) return rt::Errorf("invalid capture-buflen %d", s.inbuflen);
  if (!fitsInt32(s.snaplen)) return rt::Errorf("invalid capture-snaplen %d", s.snaplen);
  if (!fitsInt32(s.timeoutMs)) return rt::Errorf("invalid capture-timeout %d", s.timeoutMs);
  if (static_cast<uint8_t>(s.syncMode) >= CapSyncModeMap.size()) {
    return rt::Errorf("invalid capture mode %d", static_cast<uint8_t>(s.syncMode));
  }
  return {};
}

}  // namespace

// ---- keys ---------------------------------------------------------------------------

uint64_t ipv6hash48(const uint8_t b[16]) {
  const uint8_t h[6] = {
      static_cast<uint8_t>(b[0] ^ b[6] ^ b[10]),
      static_cast<uint8_t>(b[1] ^ b[7] ^ b[11]),
      static_cast<uint8_t>(b[2] ^ b[8] ^ b[12]),
      static_cast<uint8_t>(b[3] ^ b[9] ^ b[13]),
      static_cast<uint8_t>(b[4] ^ static_cast<uint8_t>(b[6] + b[7]) ^ b[14]),
      static_cast<uint8_t>(b[5] ^ static_cast<uint8_t>(b[8] + b[9]) ^ b[15]),
  };
  uint64_t v = 0;
  for (uint8_t x : h) v = (v << 8) | x;
  return v;
}

uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  uint8_t b[16];
  const uint32_t w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<uint8_t>(w[i] >> (8 * k));
  }
  return ipv6hash48(b);
}

uint64_t bindingKey(const TCPAddr& a) {
  uint64_t addr = 0;
  if (a.IsIPv4()) {
    const uint8_t* b = a.IP.bytes.data() + (a.IP.bytes.size() - 4);  // the 4-byte form of a mapped address too
    addr = uint64_t{b[0]} | uint64_t{b[1]} << 8 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 24;
  } else if (a.IP.bytes.size() == 16) {
    addr = ipv6hash48(a.IP.bytes.data());
  }
  return (addr << 16) | static_cast<uint16_t>(a.Port);
}

// ---- creation -------------------------------------------------------------------------

TcpConnectionSniffer::TcpConnectionSniffer(Token, const SnifferSettings& settings)
    : settings_(settings), clock_(settings.clock != nullptr ? settings.clock : &rt::RealClock()) {}

TcpConnectionSniffer::~TcpConnectionSniffer() {
  // A sniffer that was made but never run still holds its handle.
  if (handle_ != nullptr) handle_->Close();
}

rt::Result<pcap::PcapPtr> customPcapOpenLive(const std::string& device, int32_t bufferSize, int32_t snaplen,
                                             bool promisc, int32_t timeoutMs) {
  ps::NetNsRelease release = ps::SetDefaultNetNamespace();
  const int32_t timeout = std::max(timeoutMs, kMinSnifferTimeoutMs);
  auto createdHandle = pcap::Create(device);
  const rt::Error created = createdHandle.err();
  pcap::PcapPtr h = *std::move(createdHandle);  // named, not a binding: clang 14 cannot capture bindings
  auto fail = [&h](const char* step, const rt::Error& e) -> rt::Result<pcap::PcapPtr> {
    log::Warnln(step, e.String());
    if (h != nullptr) h->Close();
    return e;
  };
  if (created) return fail("Create failed:", created);
  if (rt::Error e = h->SetBufferSize(bufferSize)) return fail("SetBufferSize failed:", e);
  if (rt::Error e = h->SetSnaplen(snaplen)) return fail("SetSnaplen failed:", e);
  if (promisc) {
    if (rt::Error e = h->SetPromisc(true)) log::Println("Cannot set promiscuous mode");
  }
  if (rt::Error e = h->SetTimeout(timeout)) return fail("SetTimeout failed:", e);
  if (rt::Error e = h->Activate()) return fail("Activate failed:", e);
  return h;
}

rt::Error TcpPacketGenerator::JoinFanout(pcap::Pcap::FanoutGroup& group) {
  return rt::Errorf("fanout group %d: the handle cannot share a device's frames", group.id);
}

size_t DefaultCaptureLanes() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::min(static_cast<size_t>(std::max(processors, 1)), kMaxCaptureLanes);
}

namespace {

// Said once a process: the kernel made the lanes' group without a size.
std::atomic<bool> warnedOpenGroup{false};

using HandlePtr = std::shared_ptr<TcpPacketGenerator>;
using OpenHandle = std::function<rt::Result<HandlePtr>(int32_t bufferSize)>;

// Closes every handle and opens one anew with the whole buffer, to capture
// alone; answers false, with the error in `err`, when it cannot be opened.
bool captureAlone(std::vector<HandlePtr>& handles, const OpenHandle& open, int32_t buflen, rt::Error& err) {
  for (auto& h : handles) h->Close();
  handles.clear();
  auto [h, openErr] = open(buflen);
  if (openErr) {
    if (h != nullptr) h->Close();
    err = openErr;
    return false;
  }
  handles.push_back(std::move(h));
  return true;
}

// Opens further handles of `laneBuffer` bytes, up to `want` in all, and has
// them all join one fanout group made for as many members as opened, so
// that nobody else can join it once they are in. When the group cannot be
// made, or did not get all its members (it would stay open to another
// process, which may have taken the place meanwhile), every handle is closed
// and a new one with the whole buffer captures alone, with a WARN; answers
// false, with the error in `err`, when that cannot be opened.
bool joinLanes(const std::string& device, size_t want, const OpenHandle& open, int32_t laneBuffer, int32_t buflen,
               std::vector<HandlePtr>& handles, rt::Error& err) {
  while (handles.size() < want) {
    auto [h, openErr] = open(laneBuffer);
    if (openErr) {
      if (h != nullptr) h->Close();
      log::Warnf("[%s] capturing on %d tasks: %s", device, handles.size(), openErr.String());
      break;
    }
    handles.push_back(std::move(h));
  }
  if (handles.size() < 2) return true;
  pcap::Pcap::FanoutGroup group;
  group.members = static_cast<uint16_t>(handles.size());
  for (size_t i = 0; i < handles.size(); ++i) {
    if (rt::Error e = handles[i]->JoinFanout(group)) {
      if (i == 0) {
        log::Warnf("[%s] capturing on one task: %s", device, e.String());
      } else {
        log::Warnf("[%s] capturing on one task: fanout group %d of %d handles: %s", device, group.id,
                   group.members, e.String());
      }
      return captureAlone(handles, open, buflen, err);
    }
  }
  if (!group.closed && !warnedOpenGroup.exchange(true)) {
    log::Warnf("[%s] the kernel cannot close the capture's fanout group %d: another process allowed to capture "
               "may join it and take a share of the packets unseen",
               device, group.id);
  }
  return true;
}

// A lane's kernel buffer: each lane gets `capture-buflen` as long as all of
// them together stay within the larger of `capture-buflen` and
// kLanesBufferTotal; beyond that they share that total. The default (8 MiB)
// gives four lanes 8 MiB each; 1 GiB gives four 256 MiB, not 1 GiB each.
// libpcap rounds a buffer up to whole blocks of kRingBlock; a lane's share
// is rounded down to them, so that the lanes stay within the total.
constexpr int64_t kLanesBufferTotal = int64_t{32} << 20;
constexpr int64_t kRingBlock = int64_t{256} << 10;

int32_t laneBuffer(int64_t buflen, size_t lanes) {
  if (lanes < 2) return static_cast<int32_t>(buflen);
  const int64_t total = std::max(buflen, kLanesBufferTotal);
  const int64_t share = std::min(buflen, total / static_cast<int64_t>(lanes));
  if (share < kRingBlock) return static_cast<int32_t>(share);  // one block each: far below the total
  return static_cast<int32_t>(share - share % kRingBlock);
}

}  // namespace

rt::Result<TcpConnectionSnifferPtr> NewTcpConnectionSniffer(const Netdevice& device,
                                                            const SnifferSettings& settings,
                                                            TcpConnectionHandlerFactory handlerFactory) {
  if (rt::Error e = CheckSettings(settings)) return e;
  size_t want = 1;
  if (settings.syncMode == CapSyncMode::kSync) {
    want = static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(settings.captureLanes), 1, settings.maxConn));
  }
  const auto buflen = static_cast<int32_t>(settings.inbuflen);
  OpenHandle open = settings.openHandle;
  if (!open) {
    open = [&](int32_t bufferSize) -> rt::Result<HandlePtr> {
      auto [h, err] = customPcapOpenLive(device.Name, bufferSize, static_cast<int32_t>(settings.snaplen), false,
                                         static_cast<int32_t>(settings.timeoutMs));
      if (h == nullptr) return err;
      return {std::make_shared<LibpcapTcpPacketGenerator>(std::move(h)), std::move(err)};
    };
  }
  auto [h, err] = open(laneBuffer(settings.inbuflen, want));
  if (err) {
    if (h != nullptr) h->Close();
    return err.WrapAs(gofmt::Sprintf("Openlive(%s) failed: %s", device.Name, err.String()));
  }
  std::vector<HandlePtr> handles{std::move(h)};
  if (want > 1) {
    rt::Error reopenErr;
    if (!joinLanes(device.Name, want, open, laneBuffer(settings.inbuflen, want), buflen, handles, reopenErr)) {
      return reopenErr.WrapAs(gofmt::Sprintf("Openlive(%s) failed: %s", device.Name, reopenErr.String()));
    }
  }
  const size_t lanes = handles.size();
  SnifferSettings laneSettings = settings;
  laneSettings.maxConn = (settings.maxConn + static_cast<int64_t>(lanes) - 1) / static_cast<int64_t>(lanes);
  std::vector<TcpConnectionSnifferPtr> made;
  for (size_t i = 0; i < lanes; ++i) {
    auto s = std::make_shared<TcpConnectionSniffer>(TcpConnectionSniffer::Token{}, laneSettings);
    s->handle_ = std::move(handles[i]);
    made.push_back(std::move(s));
  }
  // A frame captured before the last lane joined may belong to a connection
  // another lane now has.
  const rt::WallTime joined = lanes > 1 ? made[0]->clock_->Now() : rt::WallTime{};
  for (const auto& s : made) {
    s->notBefore_ = joined;
    if (lanes > 1) s->progress_ = std::make_unique<progress::Slot>();
  }
  // A lane that fails closes its handle; the others close theirs as they go.
  for (size_t i = 0; i < lanes; ++i) {
    if (rt::Error e = made[i]->setup(device, handlerFactory, i == 0)) return e;
    if (i > 0) made[i]->key_ = device.Name + "#" + std::to_string(i + 1);
  }
  if (lanes > 1) log::Printf("[%s] Capturing on %d tasks, each connection on one of them", device.Name, lanes);
  made[0]->lanes_.assign(made.begin() + 1, made.end());
  return made[0];
}

rt::Result<TcpConnectionSnifferPtr> NewTcpDumpSniffer(const std::string& dumpfile, const std::string& bindings,
                                                      const SnifferSettings& settings,
                                                      TcpConnectionHandlerFactory handlerFactory) {
  if (rt::Error e = CheckSettings(settings)) return e;
  auto s = std::make_shared<TcpConnectionSniffer>(TcpConnectionSniffer::Token{}, settings);
  auto [h, err] = pcap::OpenOffline(dumpfile);
  if (err) {
    if (h != nullptr) h->Close();
    return err.WrapAs(gofmt::Sprintf("OpenOffline(%s) failed: %s\n", dumpfile, err.String()));
  }
  s->handle_ = std::make_shared<LibpcapTcpPacketGenerator>(std::move(h));
  const Netdevice device = DenormalizeBindings(bindings, settings.supportIPv6, true, kOfflineTestDevice);
  if (rt::Error e = s->setup(device, std::move(handlerFactory))) return e;
  return s;
}

// Builds and installs the filter for the device's endpoints. The handle is
// closed on every failure.
rt::Error TcpConnectionSniffer::setup(const Netdevice& device, TcpConnectionHandlerFactory handlerFactory,
                                      bool announce) {
  device_ = device.Name;
  key_ = device.Name;
  if (device.Binds.empty() || device.Err) {
    handle_->Close();
    return rt::Errorf("sniffer.setup error: %v", device.String());
  }
  int64_t vlanLevel = settings_.vlanLevel;
  if (vlanLevel > 0) {
    const int32_t dlt = handle_->Datalink();
    if (dlt != pkt::kDltEthernet) {
      log::Debugln("Cannot support VLAN in", device.String(), "due to DLT:", dlt, "!= DLT_EN10MB");
      vlanLevel = 0;
    }
  }
  InstalledFilter chosen =
      InstallFilter(device.Binds, settings_.captureSubsampling, vlanLevel, settings_.vlanId,
                    [&](const std::string& f) { return handle_->Setfilter(f, pcap::kMaxKernelInstructions); });
  std::string filter = std::move(chosen.filter.text);
  const uint32_t instructions = chosen.instructions;
  if (rt::Error err = chosen.err) {
    handle_->Close();
    return err.WrapAs(gofmt::Sprintf("Error: setting filter [%s] on %s failed: %s", filter, device_, err.String()));
  }
  if (announce) {
    if (chosen.narrowedBySize) {
      log::Printf("[%s] the capture filter tests the %d endpoints' %s only (with their %s it would be longer than "
                  "the kernel's %d instructions); the sniffer drops what is to or from no endpoint",
                  device_, device.Binds.size(), ScopeName(chosen.filter.scope), ScopeName(chosen.sizedOut),
                  pcap::kMaxKernelInstructions);
    } else if (chosen.filter.scope != FilterScope::kHostsAndPorts) {
      log::Printf("[%s] the capture filter tests the %d endpoints' %s only (their hosts and ports would make more "
                  "than %d tests, counted untagged and in each of %d VLAN levels); the sniffer drops what is to or "
                  "from no endpoint",
                  device_, device.Binds.size(), ScopeName(chosen.filter.scope), kMaxFilterTests, vlanLevel);
    }
    log::Printf("[%s] Applying filter [%d]: %s", device_, instructions, filter);
  }
  // libpcap takes a filter that the kernel refuses and applies it itself,
  // to a copy of every frame the device carries, saying so only on
  // standard error.
  if (handle_->FilterInUserSpace()) {
    log::Warnf("[%s] the kernel refused the capture filter of %d instructions: every frame of the device is copied "
               "to the agent and filtered there",
               key_, instructions);
  }
  filter_ = std::move(filter);
  hooks_ = handlerFactory;
  task_ = handlerFactory.NewTask();
  handlerFactory_ = std::move(handlerFactory);
  bindings_ = device.Binds;
  return {};
}

// ---- the capture ----------------------------------------------------------------------

void TcpConnectionSniffer::Run() {
  if (ran_) {
    log::Warnf("[%s] TCP sniffer: already run", device_);
    return;
  }
  ran_ = true;
  // Every lane is in the registry before any capture starts, so that a
  // capture that ends at once stops them all.
  {
    std::lock_guard<std::mutex> lk(runningSniffersMux);
    runningSniffers()[key_] = shared_from_this();
    for (const auto& lane : lanes_) runningSniffers()[lane->key_] = lane;
  }
  if (!lanes_.empty() || settings_.syncMode != CapSyncMode::kSync) {
    // Handlers of different connections now run on several tasks at once.
    hooks_.Concurrent(&progress::Slowest);
  }
  if (lanes_.empty()) {
    runLane();
    return;
  }
  auto done = std::make_shared<rt::WaitGroup>();
  done->add(static_cast<int>(lanes_.size()));
  for (const auto& lane : lanes_) {
    rt::Go("capture-lane", [lane, done] {
      lane->runLane();
      done->done();
    });
  }
  runLane();
  done->wait();
}

void TcpConnectionSniffer::runLane() {
  std::exception_ptr fault;
  try {
    capture();
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    log::Warnln("TCP sniffer exiting with panic:", device_, rt::Describe(fault), rt::StackOf(fault));
  }
  // Also after a fault: every connection is flushed and closed once, and no
  // connection task is left waiting for segments.
  try {
    flushEvents();  // what the capture left staged, also after a fault
    closeAllConnections();
    if (task_ != nullptr) task_->Idle();  // what the closes on this task produced
    waitForConnectionTasks();
    flushTally();
    std::lock_guard<TableMutex> lk(mu_);
    lastValid_.store(false, std::memory_order_release);
    connections_.clear();
    counted();
    forgotten_.clear();
    idleConnByUsage_.reset();
  } catch (...) {
  }
  endOfCapture();
}

void TcpConnectionSniffer::capture() {
  bindingKeys_.clear();
  for (const auto& b : bindings_) bindingKeys_.push_back(bindingKey(b));
  std::sort(bindingKeys_.begin(), bindingKeys_.end());
  {
    std::lock_guard<TableMutex> lk(mu_);
    idleConnByUsage_.emplace(u64dllist::List::New(static_cast<u64dllist::IdxType>(settings_.maxConn)));
    lruExact_ = false;
    connections_.reserve(static_cast<size_t>(std::min<int64_t>(settings_.maxConn, 1 << 16)));
  }
  if (settings_.syncMode != CapSyncMode::kSync) {
    mu_.share();  // before the workers start
    AsyncWorkersOptions o;
    o.device = device_;
    o.workers = settings_.asyncWorkers;
    o.clock = clock_;
    std::weak_ptr<TcpConnectionSniffer> self = weak_from_this();
    o.forget = [self](ConnTask& c) {
      // The pool's tasks are the sniffer's connections.
      if (auto s = self.lock()) s->forget(static_cast<tcpConnection&>(c));
    };
    o.newTask = [hooks = hooks_] { return hooks.NewTask(); };
    workers_ = std::make_shared<AsyncWorkers>(std::move(o));
  }
  // A capture loop starts in the server's network namespace, if one was joined.
  { ps::NetNsRelease release = ps::SetDefaultNetNamespace(); }
  std::shared_ptr<TcpPacketGenerator> h;
  {
    std::lock_guard<std::mutex> lk(runningSniffersMux);
    h = handle_;
  }
  // Whenever the loop idles this task hands on what it kept back: segments
  // for the connection workers, events of the handlers it ran itself.
  if (h != nullptr) {
    h->LoopWithCallbackAllocless(0, pcap::PacketCallback{&TcpConnectionSniffer::onPacketThunk, this},
                                 [this] { onIdle(); });
    // A failed read ends the capture of every lane (endOfCapture): say why.
    if (rt::Error e = h->LoopErr()) log::Warnf("[%s] TCP sniffer: the capture ended with a read error: %s", key_, e.String());
  }
}

void TcpConnectionSniffer::onIdle() {
  // And it drops what its connections store where other tasks asked it to.
  DropAskedHolders();
  if (workers_ != nullptr) {
    workers_->Flush();
    dropForgotten();
  }
  if (task_ != nullptr) task_->Idle();
  flushEvents();
  flushTally();
  // What this lane took so far is handled and handed on.
  if (progressBusy_) {
    progressBusy_ = false;
    progress_->Handled(1, lastFrameTs_);
  }
}

void TcpConnectionSniffer::flushTally() {
  const Tally t = std::exchange(tally_, Tally{});
  if (t.requestPackets == 0 && t.responsePackets == 0) return;
  // Both byte counts change under the lock, as GetGlobalStats reads them.
  std::lock_guard<std::mutex> lk(runningSniffersMux);
  SnifferCounters& c = Counters();
  c.request_packets.Add(t.requestPackets);
  c.response_packets.Add(t.responsePackets);
  c.request_bytes.Add(t.requestBytes);
  c.response_bytes.Add(t.responseBytes);
}

void TcpConnectionSniffer::closeAllConnections() {
  std::vector<std::shared_ptr<tcpConnection>> snapshot;
  {
    std::lock_guard<TableMutex> lk(mu_);
    handlerFactory_ = nullptr;
    snapshot.reserve(connections_.size());
    for (auto& [key, conn] : connections_) snapshot.push_back(conn);
  }
  for (auto& conn : snapshot) conn->close();
}

void TcpConnectionSniffer::waitForConnectionTasks() {
  const int32_t left = workers_ != nullptr ? workers_->AwaitInactive(kAsyncConnsShutdownWait) : 0;
  if (workers_ != nullptr) {
    // Workers end once they have worked through their queues and handed on
    // what their handlers kept back. When every connection ended, that is
    // at once: wait for it, so that nothing is handed on after the capture
    // ended; a stuck connection is not waited for any longer.
    workers_->Shutdown();
    if (left == 0) workers_->Join();
  }
  if (left == 0) {
    log::Debugf("[%s] TCP sniffer: exiting", device_);
  } else {
    log::Warnf("[%s] TCP sniffer: exiting with %d async conns still active", device_, left);
  }
}

void TcpConnectionSniffer::endOfCapture() {
  try {
    std::shared_ptr<TcpPacketGenerator> h;
    {
      std::lock_guard<std::mutex> lk(runningSniffersMux);
      auto& reg = runningSniffers();
      auto it = reg.find(key_);
      if (it != reg.end() && it->second.get() == this) reg.erase(it);
      h = std::move(handle_);
    }
    if (h != nullptr) {
      // The lane's last figures outlive its handle: the lanes' sums do not go back.
      auto [st, err] = h->GetStats();
      std::lock_guard<std::mutex> lk(runningSniffersMux);
      if (st && !err) lastStats_ = std::move(st);
      h->Close();
    }
    nukeAllSniffers();
  } catch (...) {
  }
}

void nukeAllSniffers() {
  // The handles are taken under the lock and broken outside it: a break
  // pauses briefly, and a handle closed in between ignores it.
  std::vector<std::shared_ptr<TcpPacketGenerator>> handles;
  {
    std::lock_guard<std::mutex> lk(runningSniffersMux);
    for (auto& [device, s] : runningSniffers()) {
      if (s->handle_ != nullptr) handles.push_back(s->handle_);
    }
  }
  for (auto& h : handles) {
    try {
      h->BreakLoop();
    } catch (...) {
    }
  }
}

rt::Result<std::optional<stat::Stat>> TcpConnectionSniffer::GetPacketStats() {
  // Every lane's figures add up; a lane that ended or did not answer counts
  // with its figures as last read, so that the sums do not go back and one
  // lane's failure hides no other's. Once a lane has ended the capture is
  // ending: the answer is the end of data then, otherwise the first lane's
  // error, if any.
  auto [st, err] = laneStats();
  rt::Error ended = err.Is(rt::ErrEOF()) ? err : rt::Error{};
  for (const auto& lane : lanes_) {
    auto [more, moreErr] = lane->laneStats();
    if (!ended && moreErr.Is(rt::ErrEOF())) ended = moreErr;
    if (!err) err = moreErr;
    if (!more) continue;
    if (!st) {
      st = std::move(more);
      continue;
    }
    for (const auto& [status, n] : more->DecodeErr) st->DecodeErr[status] += n;
    st->Captured += more->Captured;
    st->Received += more->Received;
    st->Dropped += more->Dropped;
    st->IfDropped += more->IfDropped;
    st->ConnTracked += more->ConnTracked;
  }
  if (ended) err = ended;
  return {std::move(st), std::move(err)};
}

rt::Result<std::optional<stat::Stat>> TcpConnectionSniffer::laneStats() {
  std::shared_ptr<TcpPacketGenerator> h;
  auto registered = [this] {
    auto& reg = runningSniffers();
    auto it = reg.find(key_);
    return it != reg.end() && it->second.get() == this && handle_ != nullptr;
  };
  {
    std::lock_guard<std::mutex> lk(runningSniffersMux);
    if (!registered()) return {lastStats_, rt::ErrEOF()};
    h = handle_;
  }
  auto [st, err] = h->GetStats();
  {
    std::lock_guard<std::mutex> lk(runningSniffersMux);
    if (!registered()) return {lastStats_, rt::ErrEOF()};
    if (!st || err) return {lastStats_, std::move(err)};
  }
  st->ConnTracked = tracked_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lk(runningSniffersMux);
  lastStats_ = st;
  return {std::move(st), std::move(err)};
}

std::pair<uint64_t, uint64_t> GetGlobalStats() {
  // Both are added under the lock: read together, they belong to the same packets.
  std::lock_guard<std::mutex> lk(runningSniffersMux);
  const SnifferCounters& c = Counters();
  return {c.request_bytes.Load(), c.response_bytes.Load()};
}

// ---- per packet -------------------------------------------------------------------------

bool TcpConnectionSniffer::onPacketThunk(void* self, pkt::TcpPacket& p) {
  return static_cast<TcpConnectionSniffer*>(self)->onPacket(p);
}

// Called with the mutex held by lk, which is released before the close.
[[gnu::noinline]] void TcpConnectionSniffer::closeOnFinOrRst(ConnectionTable::iterator it, bool fin,
                                                           std::unique_lock<TableMutex>& lk) {
  std::shared_ptr<tcpConnection> held = std::move(it->second);
  connections_.erase(it);
  counted();
  idleConnByUsage_->Remove(held->usageListNode);
  lk.unlock();
  held->close();
  Counters().connections_closed.Add();
  sendEvent(fin ? ConnectionState::kClosedByFin : ConnectionState::kClosedByRst);
}

// Called with the mutex held by lk (held again on return). Whether the SYN
// is a resend; otherwise the connection is closed.
[[gnu::noinline]] bool TcpConnectionSniffer::resentSyn(ConnectionTable::iterator it, const pkt::TcpPacket& p,
                                                      std::unique_lock<TableMutex>& lk) {
  const tcpConnection& c = *it->second;
  if (c.clientSyn && c.clientIsn == p.Seq) return true;
  closeOnFinOrRst(it, true, lk);
  lk.lock();
  return false;
}

// Called with the mutex held by lk. What the segment carries is handed over
// first; then its direction ends, or the whole connection.
[[gnu::noinline]] void TcpConnectionSniffer::closing(ConnectionTable::iterator it, pkt::TcpPacket& p, uint64_t key,
                                                    std::unique_lock<TableMutex>& lk) {
  if (!p.Payload.empty()) {
    tcpConnection& c = *it->second;
    touch(c);
    lk.unlock();
    handOver(c, p, true);
    lk.lock();
  }
  finOrRst(p, key, lk);
}

// Called with the mutex held by lk, which is released before a close. A
// FIN ends its direction only: the other side may still answer what it was
// asked (a client that half-closes after its last request). The connection
// ends when both directions have, or at an RST; its key is remembered, so
// that late segments of it do not open it again.
[[gnu::noinline]] void TcpConnectionSniffer::finOrRst(const pkt::TcpPacket& p, uint64_t key,
                                                    std::unique_lock<TableMutex>& lk) {
  auto it = connections_.find(key);
  if (it == connections_.end()) return;
  tcpConnection& c = *it->second;
  const bool fin = (p.Flags & pkt::kTcpRst) == 0;
  if (fin) {
    (p.IsRequest ? c.clientFin : c.serverFin) = true;
    if (!c.clientFin || !c.serverFin) return;
  }
  // The client's next sequence number: what its segment ends with, or what
  // the server acknowledges.
  const uint32_t clientEnd =
      p.IsRequest ? p.Seq + static_cast<uint32_t>(p.Payload.size()) : p.AckSeq;
  rememberEnded(key, clientEnd);
  closeOnFinOrRst(it, fin, lk);
}

void TcpConnectionSniffer::rememberEnded(uint64_t key, uint32_t clientEnd) {
  if (ended_.insert_or_assign(key, clientEnd).second) {
    endedOrder_.push_back(key);
    if (endedOrder_.size() > kEndedKept) {
      ended_.erase(endedOrder_.front());
      endedOrder_.pop_front();
    }
  }
}

// A client segment of an ended connection ends before the client's last
// number then (within a receive window's reach back, as the reassembly
// tells a resend): anything else is a new conversation whose SYN was missed.
bool TcpConnectionSniffer::endedBefore(uint64_t key, const pkt::TcpPacket& p) {
  if (ended_.empty()) return false;
  auto it = ended_.find(key);
  if (it == ended_.end()) return false;
  const uint32_t end = p.Seq + static_cast<uint32_t>(p.Payload.size());
  if (!p.IsRequest || (!SeqBefore(it->second, end) && it->second - p.Seq <= tcpStream::kSeenWindow)) return true;
  ended_.erase(it);
  return false;
}

// Called with the mutex held by lk; a full table first evicts its least
// recently used connection (lk released around that close). synTs: the
// capture time of the SYN that opens the connection, if one does.
[[gnu::noinline]] std::shared_ptr<tcpConnection> TcpConnectionSniffer::openConnection(
    uint64_t key, std::optional<rt::WallTime> synTs, std::unique_lock<TableMutex>& lk) {
  lruMode();
  if (idleConnByUsage_->Length() == idleConnByUsage_->Capacity()) {
    const uint64_t evicted = idleConnByUsage_->Remove(idleConnByUsage_->FirstIdx());
    Counters().connections_evicted.Add();
    disposeConnection(evicted, true, &lk);
  }
  std::unique_ptr<TcpConnectionHandler> handler = handlerFactory_();
  if (handler != nullptr) handler->OnTask(task_.get());
  std::shared_ptr<tcpConnection> held = tcpConnection::New(key, std::move(handler), settings_.streamLengthLimit);
  if (synTs) held->synTs = std::chrono::duration_cast<std::chrono::nanoseconds>(synTs->time_since_epoch()).count();
  connections_.emplace(key, held);
  counted();
  held->usageListNode = idleConnByUsage_->PushBack(key);
  held->lastUse = ++useClock_;
  Counters().connections_opened.Add();
  return held;
}

void TcpConnectionSniffer::lruMode() {
  const uint64_t n = idleConnByUsage_->Length(), cap = idleConnByUsage_->Capacity();
  if (lruExact_) {
    if (2 * n < cap) lruExact_ = false;
    return;
  }
  if (4 * n < 3 * cap) return;
  // Each connection moved to the back in the order of its last use.
  std::vector<tcpConnection*> byUse;
  byUse.reserve(connections_.size());
  for (auto& [key, conn] : connections_) byUse.push_back(conn.get());
  std::sort(byUse.begin(), byUse.end(), [](const tcpConnection* a, const tcpConnection* b) { return a->lastUse < b->lastUse; });
  for (tcpConnection* c : byUse) idleConnByUsage_->MoveToBack(c->usageListNode);
  lruExact_ = true;
}

// Hands a segment to the connection's reassembly, on this task or its own.
[[gnu::always_inline]] inline void TcpConnectionSniffer::handOver(tcpConnection& conn, pkt::TcpPacket& p,
                                                                   bool hasPayload) {
  const bool isRequest = p.IsRequest;
  if (hasPayload) {
    // Written only on a change: the connection's memory is mostly its
    // worker's in the asynchronous modes.
    if (conn.lastOpWasARequest != isRequest) conn.lastOpWasARequest = isRequest;
    // Stored only when cleared: every lane writing it would move its cache
    // line from processor to processor with every segment.
    std::atomic<uint32_t>& sniffed = isRequest ? sniffedRequest : sniffedResponse;
    if (sniffed.load(std::memory_order_relaxed) == 0) sniffed.store(1, std::memory_order_relaxed);
  }
  const uint32_t status = conn.syncStatus();
  if (status == kSyncStatusAsync) {
    if (!conn.enqueue(p)) Counters().async_segments_dropped.Add();  // the task has ended
  } else if (status == kSyncStatusSync) {
    // Drops other tasks asked of this one are answered before it stores
    // more: a busy loop idles only every few thousand frames.
    if (DropsAsked()) DropAskedHolders();
    const bool pending = conn.pushPacket(p);
    if (pending && settings_.syncMode == CapSyncMode::kAuto) conn.setAsyncMode(workers_);
  }
  // A connection whose task is ending or has ended takes nothing more.
}

// Always answers false: the loop ends only by a break, an error or the end of
// the file. Holds the sniffer's table mutex only for the lookup and the
// table and LRU changes.
bool TcpConnectionSniffer::onPacket(pkt::TcpPacket& p) {
  if (p.Timestamp < notBefore_) [[unlikely]] {
    Counters().early_frames_skipped.Add();
    return false;
  }
  const uint64_t dk = dstKey(p);
  const bool isRequest = isBinding(dk);
  // The filter passes every pairing of the bindings' hosts and ports; a
  // segment between other endpoints is none of the server's traffic.
  if (!isRequest && !isBinding(srcKey(p))) return false;
  p.IsRequest = isRequest;
  const uint64_t key = isRequest ? srcKey(p) : dk;
  const bool hasPayload = !p.Payload.empty();
  const bool isSyn = (p.Flags & pkt::kTcpSyn) != 0;

  // The table's reference keeps an existing connection alive past the
  // unlock: only this task drops it (a connection task that ends after a
  // fault leaves the table through forgotten_, which this task empties
  // between reads). A new connection is held here.
  tcpConnection* conn = nullptr;
  std::shared_ptr<tcpConnection> held;
  (isRequest ? tally_.requestPackets : tally_.responsePackets)++;
  (isRequest ? tally_.requestBytes : tally_.responseBytes) += uint64_t{p.HeaderLen} + p.Payload.size();
  if (progress_ != nullptr) {
    lastFrameTs_ = p.Timestamp;
    if (!progressBusy_) {
      progressBusy_ = true;
      progress_->Queued(1);
    }
  }
  const bool finOrRstSet = (p.Flags & (pkt::kTcpFin | pkt::kTcpRst)) != 0;
  if (key == lastKey_ && !finOrRstSet && !(isSyn && isRequest) && lastValid_.load(std::memory_order_acquire)) {
    // The connection of the segment before, still in the table and the most
    // recently used there: what the lookup below would find, with nothing
    // to move in the LRU list.
    if (hasPayload || isSyn) handOver(*lastConn_, p, hasPayload);
    return false;
  }
  {
    std::unique_lock<TableMutex> lk(mu_);
    // Whatever this segment does to the table or the LRU list, the mark is
    // set again only where it ends with the connection found at the back.
    lastValid_.store(false, std::memory_order_relaxed);
    auto it = connections_.find(key);

    if (it != connections_.end() && isSyn && isRequest) {
      // The client's SYN again is a resend; with another sequence number it
      // starts a new conversation on the endpoints, which ends the earlier
      // one as its FIN would.
      if (resentSyn(it, p, lk)) return false;
      it = connections_.end();
    }

    if (finOrRstSet) {
      if (it != connections_.end()) closing(it, p, key, lk);
      return false;
    }

    if (it != connections_.end()) {
      tcpConnection& c = *it->second;
      if (!hasPayload && !isSyn) {
        // A pure ACK keeps a connection fresh only while the client has the turn.
        if (c.lastOpWasARequest) {
          touch(c);
          remember(key, &c);
        }
        return false;
      }
      touch(c);
      conn = &c;
      remember(key, conn);
    } else {
      // Only a SYN or request data can start a connection, and a late
      // segment of one that ended does not start it again.
      if ((!hasPayload && !isSyn) || (!isRequest && !isSyn) || handlerFactory_ == nullptr) return false;
      if (!isSyn && endedBefore(key, p)) {
        Counters().closed_segments_dropped.Add();
        return false;
      }
      if (isSyn) ended_.erase(key);
      held = openConnection(key, isSyn ? p.Timestamp : std::optional<rt::WallTime>(), lk);
      conn = held.get();
      if (isSyn && isRequest) {
        conn->clientSyn = true;
        conn->clientIsn = p.Seq;
      }
      remember(key, conn);
    }
  }

  if (held != nullptr) {
    if (settings_.syncMode == CapSyncMode::kAsync) conn->setAsyncMode(workers_);
    sendEvent(isSyn ? ConnectionState::kOpenedBySyn : ConnectionState::kOpenedWithoutSyn);
  }
  handOver(*conn, p, hasPayload);
  return false;
}

// Called with the mutex held (by *unlock when given, which is released
// around the close and the event and held again on return).
void TcpConnectionSniffer::disposeConnection(uint64_t key, bool lru, std::unique_lock<TableMutex>* unlock) {
  auto it = connections_.find(key);
  if (it == connections_.end()) {
    log::Println("disposeConnection failed for key", key);
    return;
  }
  std::shared_ptr<tcpConnection> conn = std::move(it->second);
  connections_.erase(it);
  counted();
  if (unlock != nullptr) unlock->unlock();
  struct Relock {
    std::unique_lock<TableMutex>* lk;
    ~Relock() {
      if (lk != nullptr) lk->lock();
    }
  } relock{unlock};
  conn->close();
  ConnectionState ev = ConnectionState::kClosedByDecoder;
  if (lru) {
    ev = ConnectionState::kEvictedLru;
  }
  sendEvent(ev);
}

void TcpConnectionSniffer::sendEvent(ConnectionState ev) {
  if (settings_.connectionEvents == nullptr) return;
  if (stagedEvents_.Put(ev)) flushEvents();
}

// Blocks while the queue is full; once it is closed the events are dropped.
void TcpConnectionSniffer::flushEvents() {
  if (stagedEvents_.empty()) return;
  if (const size_t lost = stagedEvents_.SendTo(*settings_.connectionEvents)) {
    Counters().connection_events_dropped.Add(lost);
  }
}

// A connection task that ended after a fault leaves the table, if this very
// connection is still in it.
// Its reference is dropped by the capture task, between two reads.
void TcpConnectionSniffer::forget(tcpConnection& c) {
  std::lock_guard<TableMutex> lk(mu_);
  auto it = connections_.find(c.key);
  if (it == connections_.end() || it->second.get() != &c) return;
  lastValid_.store(false, std::memory_order_release);
  if (idleConnByUsage_) idleConnByUsage_->Remove(c.usageListNode);
  forgotten_.push_back(std::move(it->second));
  connections_.erase(it);
  counted();
}

void TcpConnectionSniffer::dropForgotten() {
  std::vector<std::shared_ptr<tcpConnection>> gone;
  {
    std::lock_guard<TableMutex> lk(mu_);
    if (forgotten_.empty()) return;
    gone.swap(forgotten_);
  }
  // The references go with `gone`, outside the lock.
}

}  // namespace qx::sniffer
