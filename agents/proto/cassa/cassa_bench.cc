// The main road so far over a real capture: libpcap reading the file, packet
// decoding, per-connection reassembly, the Cassandra decoder with digests and
// the query-event queue drained by a consumer task; beside it the bare
// libpcap loop over the same file. And the memory of 8,000 open connections.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/road/decoder_run.h"
#include "tests/support/bare_pcap.h"
#include "tests/support/cql_frames.h"
#include "tests/support/paths.h"

namespace qx::cassa {
namespace {

const std::string kLoad = "cqltrace-v3-load.pcap";

uint64_t FramesIn(const std::string& path) {
  const int64_t n = testsupport::BarePcapLoop(path);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

void BM_BarePcapLoop(benchmark::State& state) {
  const std::string path = testsupport::Testdata(kLoad);
  uint64_t frames = 0;
  for (auto _ : state) frames += FramesIn(path);
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BarePcapLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MainRoad(benchmark::State& state) {
  const std::string path = testsupport::Testdata(kLoad);
  const uint64_t framesPerRun = FramesIn(path);
  uint64_t frames = 0, events = 0;
  for (auto _ : state) {
    preparedStmts().Clear();
    harness::CaptureRun run = harness::RunCapture(path, Settings{}, harness::kCqltraceBinding, /*keepEvents=*/true);
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    frames += framesPerRun;
    events += run.events.size();
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MainRoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident set size now, in bytes.
double RssBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return static_cast<double>(resident) * 4096.0;
}

// 8,000 open connections that each did a STARTUP and a few queries (one of
// them answered by a Snappy-compressed Rows result) and now hold a request
// whose frame is only half stored. Reports the resident memory they add.
void BM_Memory8000Connections(benchmark::State& state) {
  namespace cql = testsupport::cql;
  const int kConns = 8000;
  for (auto _ : state) {
    auto queue = std::make_shared<query::QueryEventChan>(1 << 16);
    auto factory = NewHandlerFactory(queue, Settings{});
    std::unique_ptr<sniffer::HandlerTask> task = factory.NewTask();
    const double before = RssBytes();
    std::vector<std::shared_ptr<sniffer::tcpConnection>> conns;
    conns.reserve(kConns);
    const std::string text = "SELECT id, name, email FROM app.users WHERE id = 12345 AND org = 'acme'";
    const cql::Bytes startup = cql::Request(cql::Opcode::STARTUP, 0, cql::StartupBody({{"CQL_VERSION", "3.0.0"}}));
    const cql::Bytes ready = cql::Response(cql::Opcode::READY, 0, {});
    const cql::Bytes query = cql::Request(cql::Opcode::QUERY, 1, cql::QueryBody(text));
    const cql::Bytes rows = cql::Response(cql::Opcode::RESULT, 1, cql::SnappyBody(cql::RowsBody(20)), 0x01);
    const cql::Bytes partial(query.begin(), query.begin() + 20);
    pkt::TcpPacket p;
    p.IsIPv4 = true;
    p.DstAddr0 = 10 | 2u << 24;
    for (int i = 0; i < kConns; ++i) {
      std::unique_ptr<sniffer::TcpConnectionHandler> h = factory();
      h->OnTask(task.get());
      auto c = sniffer::tcpConnection::New(static_cast<uint64_t>(i + 1), std::move(h), 400);
      p.SrcAddr0 = 10 | static_cast<uint32_t>(i & 0xFFFF) << 16 | 1u << 24;
      p.Source = static_cast<uint16_t>(10000 + i % 50000);
      uint32_t cseq = 1000, sseq = 5000;
      auto send = [&](bool request, const cql::Bytes& b) {
        p.IsRequest = request;
        p.Seq = request ? cseq : sseq;
        p.AckSeq = request ? sseq : cseq;
        p.Payload = b;
        p.Timestamp = rt::WallTime(std::chrono::seconds(1700000000));
        c->pushPacket(p);
        (request ? cseq : sseq) += static_cast<uint32_t>(b.size());
      };
      send(true, startup);
      send(false, ready);
      for (int q = 0; q < 3; ++q) {
        send(true, query);
        send(false, rows);
      }
      send(true, partial);
      conns.push_back(std::move(c));
    }
    const double after = RssBytes();
    state.counters["rss_added_MB"] = (after - before) / 1e6;
    state.counters["bytes_per_conn"] = (after - before) / kConns;
    task->Idle();
    std::optional<query::QueryEventPtr> e;
    size_t events = 0;
    while (queue->try_recv(e) == rt::RecvStatus::kOk) ++events;
    state.counters["events"] = static_cast<double>(events);
    for (auto& c : conns) c->close();
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Memory8000Connections)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace qx::cassa
