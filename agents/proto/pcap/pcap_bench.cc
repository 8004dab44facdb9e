// Packets per second through the capture loop with decoding, beside a bare
// pcap_loop that does nothing per packet and the decoder alone on frames held
// in memory, over the load-test capture.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agents/proto/pcap/pcap.h"
#include "tests/support/paths.h"
#include "tests/support/bare_pcap_bench.h"

namespace qx::pcap {
namespace {

const std::string& LoadCapture() {
  static const std::string path = testsupport::Testdata("cqltrace-v3-load.pcap");
  return path;
}

// The allocation-free loop: every frame decoded and handed to a callback
// that touches its payload.
void BM_LoopDecode(benchmark::State& state) {
  uint64_t packets = 0, bytes = 0;
  for (auto _ : state) {
    auto [h, err] = OpenOffline(LoadCapture());
    if (err) {
      state.SkipWithError(err.String().c_str());
      return;
    }
    auto cb = [&](pkt::TcpPacket& p) {
      bytes += p.Payload.size();
      return false;
    };
    h->LoopWithCallbackAllocless(0, PacketCallback::Of(cb));
    packets += h->Counters().Captured;
    h->Close();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}
BENCHMARK(BM_LoopDecode)->Unit(benchmark::kMillisecond);

// libpcap reading the file with a handler that only counts.
void BM_BarePcapLoop(benchmark::State& state) {
  testsupport::RunBarePcapLoopBenchmark(state, LoadCapture());
}
BENCHMARK(BM_BarePcapLoop)->Unit(benchmark::kMillisecond);

// The decoder alone, on the capture's frames held in memory.
void BM_DecodeOnly(benchmark::State& state) {
  struct Frame {
    pcap_pkthdr hdr;
    std::vector<uint8_t> bytes;
  };
  std::vector<Frame> frames;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(LoadCapture().c_str(), errbuf);
  if (p == nullptr) {
    state.SkipWithError(errbuf);
    return;
  }
  const int32_t dlt = pcap_datalink(p);
  pcap_pkthdr* hdr;
  const u_char* data;
  while (pcap_next_ex(p, &hdr, &data) == 1) frames.push_back({*hdr, std::vector<uint8_t>(data, data + hdr->caplen)});
  pcap_close(p);

  pkt::TcpPacket packet;
  uint64_t ok = 0;
  for (auto _ : state) {
    for (const Frame& f : frames) ok += pkt::NewPacketAllocless(f.hdr, f.bytes.data(), dlt, packet) == pkt::PktDecodeStatus::Ok;
  }
  benchmark::DoNotOptimize(ok);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames.size()));
}
BENCHMARK(BM_DecodeOnly);

}  // namespace
}  // namespace qx::pcap

BENCHMARK_MAIN();
