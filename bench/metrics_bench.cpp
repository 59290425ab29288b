// What one counting hook costs on the report path: a frame counted by id, a
// published point timed (two clock reads) and counted.
#include <benchmark/benchmark.h>

#include "metrics/metrics.h"

namespace {

void BM_FrameIn(benchmark::State& state) {
  for (auto _ : state) metrics::FrameIn(0x0200);
}
BENCHMARK(BM_FrameIn);
BENCHMARK(BM_FrameIn)->Threads(2);

void BM_PointDone(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    metrics::PointDone(std::chrono::steady_clock::now() - start, true);
  }
}
BENCHMARK(BM_PointDone);

// Its part: the clock.
void BM_SteadyClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClock);

}  // namespace

BENCHMARK_MAIN();
