// The bare capture-file read as a benchmark of its own, for the benchmark
// programs that set their capture path beside it.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/bare_pcap.h"

namespace qx::testsupport {

// The body of a benchmark that reads `path` with BarePcapLoop per iteration
// (header-only: the test support library does not link the benchmark library).
inline void RunBarePcapLoopBenchmark(benchmark::State& state, const std::string& path) {
  int64_t packets = 0;
  for (auto _ : state) {
    std::string err;
    const int64_t n = BarePcapLoop(path, &err);
    if (n < 0) {
      state.SkipWithError(err.c_str());
      return;
    }
    packets += n;
  }
  state.SetItemsProcessed(packets);
}

// Seconds of one bare read of `path`, made inside a benchmark iteration with
// its timing paused: the reference that iteration's figure is a ratio to.
inline double PausedBarePcapSeconds(benchmark::State& state, const std::string& path) {
  state.PauseTiming();
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(BarePcapLoop(path));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  state.ResumeTiming();
  return took.count();
}

}  // namespace qx::testsupport
