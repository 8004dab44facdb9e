// Packets per second through the whole connection sniffer (filter, table,
// reassembly, handler calls) over the load-test capture, with a handler that
// only consumes the bytes it is offered, beside a bare pcap_loop over the
// same file that only counts. The argument is the capture mode.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <string>

#include "agents/proto/tcp/sniffer/tcp_connection_sniffer.h"
#include "log/log.h"
#include "tests/support/paths.h"
#include "tests/support/bare_pcap_bench.h"

namespace qx::sniffer {
namespace {

const std::string& LoadCapture() {
  static const std::string path = testsupport::Testdata("cqltrace-v3-load.pcap");
  return path;
}
constexpr const char* kLoadBinding = "127.0.0.1:9042,127.0.0.2:9042,127.0.0.3:9042";

class ConsumeAll : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnReset() override {}
  bool OnRequest(CaptureTime, TcpReader* r) override { return Consume(r); }
  bool OnResponse(CaptureTime, TcpReader* r) override { return Consume(r); }

 private:
  static bool Consume(TcpReader* r) {
    if (r == nullptr) return false;
    benchmark::DoNotOptimize(r->RemainingBytes());
    r->Clear();
    return true;
  }
};

uint64_t FramesIn(const std::string& path) {
  const int64_t n = testsupport::BarePcapLoop(path);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

void BM_SnifferWholeCapture(benchmark::State& state) {
  const uint64_t frames = FramesIn(LoadCapture());
  if (frames == 0) {
    state.SkipWithError("cannot read the load capture");
    return;
  }
  const log::LogLevel level = log::CurrentLevel();
  log::SetLevel(log::WARN);  // no per-run filter line
  SnifferSettings s;
  s.syncMode = static_cast<CapSyncMode>(state.range(0));
  for (auto _ : state) {
    auto [sn, err] = NewTcpDumpSniffer(LoadCapture(), kLoadBinding, s, [] { return std::make_unique<ConsumeAll>(); });
    if (err) {
      state.SkipWithError(err.String().c_str());
      break;
    }
    sn->Run();
  }
  log::SetLevel(level);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
  state.SetLabel(std::string(CapSyncModeMap[static_cast<size_t>(state.range(0))]));
}
BENCHMARK(BM_SnifferWholeCapture)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// libpcap reading the same file with a handler that only counts.
void BM_SnifferBarePcapLoop(benchmark::State& state) {
  testsupport::RunBarePcapLoopBenchmark(state, LoadCapture());
}
BENCHMARK(BM_SnifferBarePcapLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qx::sniffer
