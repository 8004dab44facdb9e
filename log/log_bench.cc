// What a log statement costs when its level is off (the common case for
// DEBUG lines on the per-frame path) and when it is written.
#include <benchmark/benchmark.h>

#include <string>

#include "log/log.h"

namespace qx::log {
namespace {

class NullOutput : public Output {
 public:
  void WriteLine(const std::string& line) override { benchmark::DoNotOptimize(line.data()); }
};

void BM_DisabledDebugf(benchmark::State& state) {
  SetLevel(INFO);
  const std::string text = "SELECT * FROM ks.t WHERE id = ?";
  for (auto _ : state) Debugf("frame stream=%d opcode=%d %s", 7, 8, text);
}
BENCHMARK(BM_DisabledDebugf);

void BM_DisabledDebugPlain(benchmark::State& state) {
  SetLevel(INFO);
  const std::string text = "SELECT * FROM ks.t WHERE id = ?";
  for (auto _ : state) Debug("frame", 7, 8, text);
}
BENCHMARK(BM_DisabledDebugPlain);

void BM_EnabledPrintf(benchmark::State& state) {
  SetLevel(INFO);
  SetOutput(std::make_unique<NullOutput>());
  const std::string text = "SELECT * FROM ks.t WHERE id = ?";
  for (auto _ : state) Printf("frame stream=%d opcode=%d %s", 7, 8, text);
}
BENCHMARK(BM_EnabledPrintf);

}  // namespace
}  // namespace qx::log

BENCHMARK_MAIN();
