// The synchronous reassembly path: single-segment request/response pairs
// through pushPacket, as the capture task runs them. Reports segments per
// second and heap allocations per pair (none expected: nothing stays stored).
//
// This file holds the main of bench_sniffer and its allocation counter (a
// replaced global operator new); other benchmarks of the package add only
// BENCHMARK registrations.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "agents/proto/tcp/sniffer/tcp_connection.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

// The replacements pair malloc with free; gcc's mismatch check cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qx::sniffer {
namespace {

// Consumes each message whole, as a decoder does with a complete frame.
class ConsumingHandler : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnReset() override {}
  bool OnRequest(CaptureTime, TcpReader* r) override { return Consume(r); }
  bool OnResponse(CaptureTime, TcpReader* r) override { return Consume(r); }

 private:
  bool Consume(TcpReader* r) {
    if (r == nullptr) return false;
    uint8_t header[9];
    if (!r->Read(header).ok()) return false;
    benchmark::DoNotOptimize(header);
    r->Clear();
    return true;
  }
};

void BM_SyncRequestResponsePairs(benchmark::State& state) {
  const uint32_t reqLen = 64, respLen = 256;
  auto conn = tcpConnection::New(1, std::make_unique<ConsumingHandler>(), 400);
  // One record and one buffer reused for every segment, as the capture handle does.
  pkt::TcpPacket rec;
  std::vector<uint8_t> buf(respLen, 0x42);
  rec.IsIPv4 = true;
  rec.Flags = pkt::kTcpAck | pkt::kTcpPsh;
  uint32_t cseq = 1000, sseq = 5000;
  auto pair = [&] {
    rec.IsRequest = true;
    rec.Seq = cseq;
    rec.AckSeq = sseq;
    rec.Payload = std::span<const uint8_t>(buf.data(), reqLen);
    benchmark::DoNotOptimize(conn->pushPacket(rec));
    cseq += reqLen;
    rec.IsRequest = false;
    rec.Seq = sseq;
    rec.AckSeq = cseq;
    rec.Payload = std::span<const uint8_t>(buf.data(), respLen);
    benchmark::DoNotOptimize(conn->pushPacket(rec));
    sseq += respLen;
  };
  pair();  // the first segment of a connection sizes the per-direction arrays
  const uint64_t before = g_allocs.load();
  for (auto _ : state) pair();
  const uint64_t allocs = g_allocs.load() - before;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
  state.counters["segments/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2, benchmark::Counter::kIsRate);
  state.counters["allocs/pair"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SyncRequestResponsePairs);

// A request in two segments: the first is kept (copied once), the second
// stored; the answer flushes both.
class WholeMessageHandler : public TcpConnectionHandler {
 public:
  WholeMessageHandler(uint32_t needRequest, uint32_t needResponse) : need_{needRequest, needResponse} {}
  void OnClear() override {}
  void OnReset() override {}
  bool OnRequest(CaptureTime, TcpReader* r) override { return Consume(r, need_[0]); }
  bool OnResponse(CaptureTime, TcpReader* r) override { return Consume(r, need_[1]); }

 private:
  static bool Consume(TcpReader* r, uint32_t need) {
    if (r == nullptr || r->RemainingBytes() < need) return false;
    r->Clear();
    return true;
  }
  uint32_t need_[2];
};

void BM_SyncTwoSegmentRequests(benchmark::State& state) {
  const uint32_t half = 700, respLen = 256;
  auto conn = tcpConnection::New(1, std::make_unique<WholeMessageHandler>(2 * half, respLen), 400);
  pkt::TcpPacket rec;
  std::vector<uint8_t> buf(half, 0x42);
  uint32_t cseq = 1000, sseq = 5000;
  const uint64_t before = g_allocs.load();
  for (auto _ : state) {
    rec.IsRequest = true;
    rec.AckSeq = sseq;
    for (int k = 0; k < 2; ++k) {
      rec.Seq = cseq;
      rec.Payload = std::span<const uint8_t>(buf.data(), half);
      benchmark::DoNotOptimize(conn->pushPacket(rec));
      cseq += half;
    }
    rec.IsRequest = false;
    rec.Seq = sseq;
    rec.AckSeq = cseq;
    rec.Payload = std::span<const uint8_t>(buf.data(), respLen);
    benchmark::DoNotOptimize(conn->pushPacket(rec));
    sseq += respLen;
  }
  const uint64_t allocs = g_allocs.load() - before;
  state.counters["segments/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 3, benchmark::Counter::kIsRate);
  state.counters["allocs/exchange"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SyncTwoSegmentRequests);

}  // namespace
}  // namespace qx::sniffer

BENCHMARK_MAIN();
