// Price of one queue hop between two tasks: a producer thread sends, the
// benchmark thread receives. items_per_second is hand-overs per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <thread>

#include "core/runtime/chan.h"
#include "core/runtime/select.h"

namespace qx::rt {
namespace {

void BM_ChanHandOver(benchmark::State& state) {
  Chan<int64_t> ch(static_cast<size_t>(state.range(0)));
  const int64_t n = static_cast<int64_t>(state.max_iterations);
  std::thread producer([&] {
    for (int64_t i = 0; i < n; ++i) ch.send(i);
  });
  for (auto _ : state) {
    std::optional<int64_t> v = ch.recv();
    benchmark::DoNotOptimize(v);
  }
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanHandOver)->Arg(1024)->Arg(1)->Arg(0)->UseRealTime();

// The same hop taken through a select over the data queue and an idle
// control queue, as a task's main loop does.
void BM_SelectHandOver(benchmark::State& state) {
  Chan<int64_t> ch(static_cast<size_t>(state.range(0)));
  Chan<Unit> stop(1);
  const int64_t n = static_cast<int64_t>(state.max_iterations);
  std::thread producer([&] {
    for (int64_t i = 0; i < n; ++i) ch.send(i);
  });
  int64_t sum = 0;
  for (auto _ : state) {
    Select()
        .recv<int64_t>(ch, [&](std::optional<int64_t> v) { sum += v.value_or(0); })
        .recv<Unit>(stop, [](std::optional<Unit>) {})
        .wait();
  }
  producer.join();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectHandOver)->Arg(1024)->Arg(0)->UseRealTime();

}  // namespace
}  // namespace qx::rt

BENCHMARK_MAIN();
