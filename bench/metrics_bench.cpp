// What one counting hook costs on the report path: a frame counted by id, a
// publish completion wrapped, timed and counted.
#include <benchmark/benchmark.h>

#include "metrics/metrics.h"

namespace {

void BM_FrameIn(benchmark::State& state) {
  for (auto _ : state) metrics::FrameIn(0x0200);
}
BENCHMARK(BM_FrameIn);
BENCHMARK(BM_FrameIn)->Threads(2);

void BM_TimedPublish(benchmark::State& state) {
  for (auto _ : state) {
    auto done = metrics::TimedPublish([](common::Status st) { benchmark::DoNotOptimize(st); });
    done(common::Ok());
  }
}
BENCHMARK(BM_TimedPublish);

// Its parts: the clock, and the wrapping of a completion alone.
void BM_SteadyClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_SteadyClock);

void BM_WrapOnly(benchmark::State& state) {
  for (auto _ : state) {
    metrics::PublishDone inner = [](common::Status st) { benchmark::DoNotOptimize(st); };
    metrics::PublishDone outer = [inner = std::move(inner)](common::Status st) { inner(std::move(st)); };
    outer(common::Ok());
  }
}
BENCHMARK(BM_WrapOnly);

}  // namespace

BENCHMARK_MAIN();
