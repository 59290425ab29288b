// Decoding and JSON cost of a typical location report.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "common/encoding.h"
#include "jt808/frame.h"
#include "jt808/location.h"
#include "jt808/location_json.h"
#include "jt808/splitter.h"

namespace {

using common::Bytes;

// Appends the low n bytes of v, highest first, dropping any bits above them; n may be at most 8,
// the width of v. Put(b, 605, 2) appends 0x02 0x5D.
void Put(Bytes& b, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A 93-byte 0x0200 body: block, mileage, fuel, items 0x30 and 0x31, and a driving-assistance alarm.
Bytes TypicalBody() {
  Bytes b;
  Put(b, 0x00000000, 4);
  Put(b, 0x000C0003, 4);
  // Latitude, then longitude, in millionths of a degree: 22543096 is 22.543096.
  Put(b, 22543096, 4);
  Put(b, 113947512, 4);
  Put(b, 35, 2);
  Put(b, 605, 2);
  Put(b, 90, 2);
  // The time as two decimal digits a byte, from year to second.
  for (std::uint8_t v : {0x24, 0x03, 0x05, 0x10, 0x20, 0x30}) b.push_back(v);
  for (std::uint8_t v : {0x01, 0x04, 0x00, 0x00, 0x30, 0x39}) b.push_back(v);  // mileage
  for (std::uint8_t v : {0x02, 0x02, 0x01, 0xF4}) b.push_back(v);              // fuel
  for (std::uint8_t v : {0x30, 0x01, 0x1F}) b.push_back(v);                    // signal strength
  for (std::uint8_t v : {0x31, 0x01, 0x0A}) b.push_back(v);                    // satellites
  b.push_back(0x64);
  // Must equal the number of bytes pushed after it: 4 + 8 + 1 + 2 + 4 + 4 + 6 + 2 + 7 + 6 + 3 =
  // 47. Change a field below and this changes too.
  b.push_back(47);
  Put(b, 1, 4);
  for (std::uint8_t v : {1, 1, 1, 40, 15, 0, 0, 0}) b.push_back(v);
  Put(b, 65, 1);
  Put(b, 35, 2);
  Put(b, 22543096, 4);
  Put(b, 113947512, 4);
  for (std::uint8_t v : {0x24, 0x03, 0x05, 0x10, 0x20, 0x30}) b.push_back(v);
  Put(b, 0x0401, 2);
  for (char c : std::string("1234567")) b.push_back(static_cast<std::uint8_t>(c));
  for (std::uint8_t v : {0x24, 0x03, 0x05, 0x10, 0x20, 0x30}) b.push_back(v);
  for (std::uint8_t v : {1, 1, 0}) b.push_back(v);
  return b;
}

// The whole escaped frame of `body` as a 0x0200 from 013800123456 with the given header edition.
Bytes Frame(const Bytes& body, bool edition2019) {
  Bytes h;
  Put(h, 0x0200, 2);
  // Bit 14 marks the 2019 header and the low bits hold the body length: 93 bytes give 0x005D, or
  // 0x405D with the mark.
  Put(h, body.size() | (edition2019 ? 0x4000 : 0), 2);
  if (edition2019) {
    // The 2019 header adds this version byte and widens the phone number from 6 bytes to 10, so it
    // takes 17 bytes instead of 12.
    h.push_back(1);
    for (std::uint8_t v : {0x00, 0x00, 0x00, 0x00, 0x01, 0x38, 0x00, 0x12, 0x34, 0x56}) h.push_back(v);
  } else {
    for (std::uint8_t v : {0x01, 0x38, 0x00, 0x12, 0x34, 0x56}) h.push_back(v);
  }
  Put(h, 0x7E7D, 2);  // a serial number that needs escaping
  h.insert(h.end(), body.begin(), body.end());
  auto frame = jt808::MessageCheckEscapeMark(h);
  // On failure the frame is empty, so nothing decodes and SplitAndDecode reports an error instead
  // of a timing.
  return frame.has_value() ? *frame : Bytes{};
}

void BM_LocationBodyDecode(benchmark::State& state) {
  const Bytes body = TypicalBody();
  for (auto _ : state) {
    auto pos = jt808::DecodeUploadPosBody(body);
    benchmark::DoNotOptimize(pos);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_LocationBodyDecode);

void BM_TerminalPosJson(benchmark::State& state) {
  // Decoded once outside the loop, so that only writing the JSON is timed.
  auto pos = jt808::DecodeUploadPosBody(TypicalBody());
  if (!pos) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) {
    std::string json = jt808::ToJson(*pos);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_TerminalPosJson);

// Split, unescape, header decode and body decode of one frame, as a connection does it.
void SplitAndDecode(benchmark::State& state, bool edition2019) {
  const Bytes frame = Frame(TypicalBody(), edition2019);
  jt808::FrameSplitter splitter;
  Bytes unescaped;
  std::int64_t decoded = 0;
  for (auto _ : state) {
    auto st = splitter.Split(frame, [&](std::span<const std::uint8_t> f) {
      jt808::MessageUnEscapeInto(f.subspan(1, f.size() - 2), unescaped);
      auto msg = jt808::DecodeFrameContent(unescaped);
      if (!msg) return;
      auto pos = jt808::HandleUploadPosGJ(*msg);
      // Adds 1 for a decoded position and 0 otherwise; a header that fails returns above, so
      // either failure leaves the count short.
      decoded += pos.has_value();
      benchmark::DoNotOptimize(pos);
    });
    benchmark::DoNotOptimize(st);
  }
  // Each pass feeds one frame, so the count must equal the iterations; otherwise the timing would
  // cover work that was cut short.
  if (decoded != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a frame did not decode");
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_SplitDecodeFrame2013(benchmark::State& state) { SplitAndDecode(state, false); }
BENCHMARK(BM_SplitDecodeFrame2013);

void BM_SplitDecodeFrame2019(benchmark::State& state) { SplitAndDecode(state, true); }
BENCHMARK(BM_SplitDecodeFrame2019);

}  // namespace

BENCHMARK_MAIN();
