// WritePointsAsync of a 35-field location point, from the call to the JSON
// handed to the connector (a connector that only reports success).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "mq/mq.h"
#include "null_mq.h"
#include "runtime/app.h"
#include "runtime/config.h"

namespace {

// The fields of one location report: position and motion as floats and
// integers, alarm and status bits as small integers, a text and the time.
runtime::Point LocationPoint(bool with_settings) {
  // The three lists hold 7, 8 and 19 names; with dateTime they make the 35 fields that Run insists
  // on, so adding or dropping a name here means changing the check there.
  const char* floats[] = {"longitude", "latitude", "altitude", "speed", "recorderSpeed", "mileage", "fuel"};
  const char* words[] = {"direction",  "alarmSign", "status",         "signalStrength",
                         "satellites", "ioStatus",  "analogQuantity", "extendedStatus"};
  const char* bits[] = {"emergencyAlarm", "overSpeedAlarm", "fatigueDriving",   "dangerWarning",
                        "gnssFault",      "gnssAntennaCut", "gnssShortCircuit", "powerUnderVoltage",
                        "powerDown",      "lcdFault",       "ttsFault",         "cameraFault",
                        "icCardFault",    "accOn",          "located",          "southLatitude",
                        "westLongitude",  "operating",      "encrypted"};
  runtime::Point p;
  p.Table = "vehicles";
  p.ID = "5f9a0c3e2b1d4e6f8a7b9c0d";
  p.UnixTime = 1700000000000;
  auto add = [&](const char* id, runtime::Value v) {
    runtime::Field f;
    f.Tag.ID = id;
    // Every field gets the same settings, so the two benchmarks differ in nothing else. The
    // floats, words and time lie above the range's maximum of 80, the bits within it.
    if (with_settings) {
      f.Tag.TagValue = runtime::TagValue{0, 100, 0, 4095};
      f.Tag.Fixed = 2;
      f.Tag.Range =
          runtime::Range{.Method = "valid",
                         .Conditions = {runtime::RangeCondition{
                             .Mode = "number", .Condition = "range", .MinValue = 0, .MaxValue = 80}},
                         .Active = "latest"};
    }
    f.Value = std::move(v);
    p.Fields.push_back(std::move(f));
  };
  // Each step is added before the value is used: the floats run from 117.647128 to 125.147128, the
  // words below from 1777 to 7216.
  double x = 116.397128;
  for (const char* id : floats) add(id, x += 1.25);
  std::uint32_t w = 1000;
  for (const char* id : words) add(id, w += 777);
  std::uint8_t b = 0;
  // The masked value is an int; the cast makes it a one-byte integer again. The bits alternate 0,
  // 1, 0 and so on.
  for (const char* id : bits) add(id, static_cast<std::uint8_t>(b++ & 1));
  add("dateTime", std::int64_t{1700000000});
  return p;
}

void Run(benchmark::State& state, bool with_settings) {
  runtime::Cfg().Project = "project1";
  runtime::Application app(std::make_unique<bench_support::NullMQ>(), nullptr);
  // Built once, outside the timed loop, so that the cost of making the fields is not measured.
  runtime::Point point = LocationPoint(with_settings);
  // After SkipWithError the loop below runs no iterations, so a point of another size yields an
  // error instead of a figure.
  if (point.Fields.size() != 35) state.SkipWithError("the point must have 35 fields");
  common::Context ctx;
  for (auto _ : state) {
    // NullMQ calls its completion inside PublishAsync, so no wait for a broker enters the time.
    app.WritePointsAsync(ctx, point, [](common::Status st) { benchmark::DoNotOptimize(st); });
  }
}

void BM_WritePoints35Fields(benchmark::State& state) { Run(state, false); }
void BM_WritePoints35FieldsWithSettings(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_WritePoints35Fields)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_WritePoints35FieldsWithSettings)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
