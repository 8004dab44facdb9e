// Cost of building the agent's typical texts: a log line with a few operands,
// a float, a duration and an IP.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/gofmt/gofmt.h"

namespace qx::gofmt {
namespace {

void BM_SprintfLogLine(benchmark::State& state) {
  const std::string host = "cassandra-node-7";
  for (auto _ : state) {
    std::string s = Sprintf("%s version %s exiting main: %d queries, %v", host, "1.0.0", int64_t{123456}, true);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfLogLine);

void BM_SprintfNumbers(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = Sprintf("%016x %.2f %v %v", uint64_t{0xdeadbeef}, 12.3456, 1e6, Duration{1500000000});
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfNumbers);

void BM_SprintIP(benchmark::State& state) {
  const IP ip{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  for (auto _ : state) {
    std::string s = Sprint(ip, ":", 9042);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintIP);

}  // namespace
}  // namespace qx::gofmt

BENCHMARK_MAIN();
