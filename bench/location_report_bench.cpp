// What the driver does for each answered location report between decoding it
// and handing it to the broker and the platform client: the data point's
// fields and document, and the record update's document. Two forms:
//   FieldMap: fields built afresh, the record's statusDetail written as JSON,
//             parsed into a field map and written again (the earlier form);
//   Direct:   one point per thread whose fields only take new values, the
//             record's "data" object written straight from the position.
// Each reports ns per report and heap allocations per report.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "flow.h"
#include "jt808/location.h"
#include "jt808/location_json.h"
#include "jt808/location_time.h"
#include "mq/mq.h"
#include "null_mq.h"
#include "runtime/app.h"
#include "runtime/config.h"
#include "terminal/platform_calls.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

jt808::TerminalPos Position() {
  jt808::TerminalPos pos;
  pos.WarningMark = 0x1;
  pos.Status = 0x000C0003;
  pos.StatusDetail = jt808::DecodeStatus(pos.Status);
  pos.Latitude = 22.543096;
  pos.Longitude = 113.947512;
  pos.Altitude = 35;
  pos.Speed = 60;
  pos.Direction = 90;
  pos.Mileage = 1234.5;
  pos.OilCapacity = 50;
  pos.Time = jt808::ZonedTime{1700000000, 0, 8 * 3600};
  return pos;
}

// The record update's "data" object through a field map.
std::string RecordByFieldMap(const jt808::TerminalPos& pos) {
  runtime::TableFields record{
      {"device.settings.statusDetail",
       nlohmann::json::parse(jt808::ToJson(pos.StatusDetail), nullptr, false)},
      {"device.settings.dateTime", jt808::FormatRfc3339(pos.Time)},
  };
  common::JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : record) w.Key(k).Json(v);
  w.EndObject();
  return w.Take();
}

struct Fixture {
  Fixture() : app(std::make_unique<bench_support::NullMQ>(), nullptr) { runtime::Cfg().Project = "project1"; }
  runtime::Application app;
  jt808::TerminalPos pos = Position();
  common::Context ctx;
};

void Report(benchmark::State& state, bool direct) {
  Fixture f;
  runtime::Point reused;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    std::string record;
    if (direct) {
      reused.Table.assign("vehicles");
      reused.ID.assign("粤A00001");
      terminal::SetPositionFields(reused.Fields, f.pos, false);
      f.app.WritePointsAsync(f.ctx, reused, [](common::Status st) { benchmark::DoNotOptimize(st); });
      record = terminal::LocationRecordData(f.pos);
    } else {
      runtime::Point point =
          terminal::MakePoint("vehicles", "粤A00001", terminal::PositionFields(f.pos, false));
      f.app.WritePointsAsync(f.ctx, point, [](common::Status st) { benchmark::DoNotOptimize(st); });
      record = RecordByFieldMap(f.pos);
    }
    benchmark::DoNotOptimize(record.data());
  }
  state.counters["allocs/report"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
}

void BM_LocationReportFieldMap(benchmark::State& state) { Report(state, false); }
void BM_LocationReportDirect(benchmark::State& state) { Report(state, true); }

BENCHMARK(BM_LocationReportFieldMap)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LocationReportDirect)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
