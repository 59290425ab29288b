// Cost of records: dropped by the threshold, and written as JSON or text lines.
#include <benchmark/benchmark.h>

#include "logging/logger.h"

namespace {

// Discards each record, so the timings cover building it and not output. DoNotOptimize keeps the
// compiler from treating the record as unused.
class NullSink final : public logging::Sink {
 public:
  void Write(std::string_view record) override { benchmark::DoNotOptimize(record.data()); }
};

// Called before the timed loops, so construction is not measured.
logging::Logger Make(const char* format, logging::LogLevel level) {
  logging::Config cfg;
  cfg.Format = format;
  cfg.Level = level;
  cfg.Syslog = {"proj-svc-drv", "proj"};
  return logging::NewLogger(cfg, std::make_shared<NullSink>());
}

// Debug is below the info threshold, so this times a call that writes nothing.
void BM_DisabledDebugf(benchmark::State& state) {
  logging::Logger log = Make("json", logging::InfoLevel);
  for (auto _ : state) log.Debugf("帧: {} {}", 12345, "7e0200");
}
BENCHMARK(BM_DisabledDebugf);

// WithContext is inside the loop, so its cost is counted even though the record is dropped.
void BM_DisabledDebugWithContext(benchmark::State& state) {
  logging::Logger log = Make("json", logging::InfoLevel);
  common::Context ctx = logging::NewTDMContext(common::Context(), "table1", "device1", "写数据点");
  for (auto _ : state) log.WithContext(ctx).Debugf("帧: {}", 12345);
}
BENCHMARK(BM_DisabledDebugWithContext);

void BM_JsonInfofWithContext(benchmark::State& state) {
  logging::Logger log = Make("json", logging::InfoLevel);
  // Context fields take the service identity from the default logger, so it is set to the logger
  // under test.
  logging::SetDefault(log);
  common::Context ctx = logging::NewTDMContext(common::Context(), "table1", "device1", "写数据点");
  ctx = logging::NewErrorContext(ctx, common::Error("dial tcp 127.0.0.1:9224: connect: connection refused"));
  for (auto _ : state) log.WithContext(ctx).Infof("存数据点: 表={},设备={}", "table1", "device1");
}
BENCHMARK(BM_JsonInfofWithContext);

// Has no context, which makes it the baseline for the cost of context fields.
void BM_JsonInfofPlain(benchmark::State& state) {
  logging::Logger log = Make("json", logging::InfoLevel);
  for (auto _ : state) log.Infof("终端鉴权: 手机号={}", 13800138000);
}
BENCHMARK(BM_JsonInfofPlain);

// Unlike the JSON case, this context holds no error, so the two differ by the "detail" field as
// well as by format.
void BM_TextInfofWithContext(benchmark::State& state) {
  logging::Logger log = Make("text", logging::InfoLevel);
  logging::SetDefault(log);
  common::Context ctx = logging::NewTDMContext(common::Context(), "table1", "device1", "写数据点");
  for (auto _ : state) log.WithContext(ctx).Infof("存数据点: 表={},设备={}", "table1", "device1");
}
BENCHMARK(BM_TextInfofWithContext);

}  // namespace

BENCHMARK_MAIN();
