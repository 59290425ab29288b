// Frame splitting, unescaping and header decoding of location reports.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "jt808/diagnostics.h"
#include "jt808/frame.h"
#include "jt808/splitter.h"
#include "jt808/stream_decoder.h"

namespace {

// A 0x0200 body: basic fields, mileage, fuel, 0x30, 0x31 and one 0x64 item (about 100 bytes framed).
common::Bytes LocationBody() {
  // The hex holds 28 bytes of basic fields, then items written as id, length and value. Each
  // length must match its value: the 0x64 item claims 0x2f, which is 47, and the strings after it
  // add up to 47, making 93 bytes in all.
  common::Bytes b = *common::HexDecode(
      "00000000"
      "000c0003"
      "01c9c380"
      "06c81e9c"
      "0010"
      "0258"
      "005a"
      "230101120000"
      "0104"
      "00000064"  // mileage
      "0202"
      "0010"  // fuel
      "3001"
      "1c"  // signal strength
      "3101"
      "0b"    // satellites
      "642f"  // driving-assistance alarm, 47 bytes
      "00000001"
      "00"
      "01"
      "01"
      "00"
      "00"
      "00"
      "00"
      "00"
      "3c"
      "0010"
      "01c9c380"
      "06c81e9c"
      "230101120000"
      "0000"
      "31323334353637"
      "230101120000"
      "00"
      "00"
      "00");
  return b;
}

// Builds one complete frame. versionFlag fills both version fields of the header, 0 for the 2013
// layout and 1 for the 2019 one.
common::Bytes Frame(std::uint8_t versionFlag) {
  jt808::Message head;
  head.Type = 0x0200;
  head.VersionFlag = versionFlag;
  head.ProtocolVersion = versionFlag;
  head.MobileNumber = "13800123456";
  head.SerialNumber = 0x7E7D;  // a serial number that needs escaping
  common::Bytes body = LocationBody();
  // Set before the header is generated, since the header carries the body's length.
  head.BodyLength = static_cast<std::uint32_t>(body.size());
  common::Bytes content = *jt808::MessageHeadGenerateBeforeAuth(head);
  content.insert(content.end(), body.begin(), body.end());
  // The check code covers header and body, so it can be added, and the bytes escaped, only once
  // both are joined.
  return *jt808::MessageCheckEscapeMark(content);
}

void SplitUnescapeDecode(benchmark::State& state, std::uint8_t versionFlag) {
  // A sink that does nothing keeps the cost of printing diagnostics out of the timing.
  jt808::SetDiagnosticSink([](std::string_view) {});
  common::Bytes frame = Frame(versionFlag);
  jt808::FrameSplitter splitter;
  common::Bytes unescaped;
  std::size_t bodyBytes = 0;
  for (auto _ : state) {
    auto st = splitter.Split(frame, [&](std::span<const std::uint8_t> f) {
      // The splitter hands over the frame with its two marks; dropping the first and last byte
      // leaves the escaped content.
      jt808::MessageUnEscapeInto(f.subspan(1, f.size() - 2), unescaped);
      auto m = jt808::DecodeFrameContent(unescaped);
      // The sum uses the decoded message and is observed after the loop, so that the compiler
      // can't drop the decoding.
      bodyBytes += m->MessageBody.size();
    });
    benchmark::DoNotOptimize(st);
  }
  benchmark::DoNotOptimize(bodyBytes);
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.SetItemsProcessed(state.iterations());
  jt808::SetDiagnosticSink({});
}

void BM_SplitUnescapeDecode0200_2013(benchmark::State& state) { SplitUnescapeDecode(state, 0); }
void BM_SplitUnescapeDecode0200_2019(benchmark::State& state) { SplitUnescapeDecode(state, 1); }
BENCHMARK(BM_SplitUnescapeDecode0200_2013);
BENCHMARK(BM_SplitUnescapeDecode0200_2019);

// 64 KiB of back-to-back frames cut by the per-connection splitter; counters give ns per frame.
void BM_Splitter64KiB(benchmark::State& state) {
  common::Bytes frame = Frame(0);
  common::Bytes chunk;
  std::size_t frames = 0;
  // Only whole frames go in, so no pass leaves a partial frame behind in the splitter. A 110-byte
  // frame, for example, fits 595 times, in 65450 bytes.
  while (chunk.size() + frame.size() <= 64 * 1024) {
    chunk.insert(chunk.end(), frame.begin(), frame.end());
    ++frames;
  }
  jt808::FrameSplitter splitter;
  std::size_t seen = 0;
  for (auto _ : state) {
    auto st = splitter.Split(chunk, [&](std::span<const std::uint8_t> f) { seen += f.size(); });
    benchmark::DoNotOptimize(st);
  }
  benchmark::DoNotOptimize(seen);
  state.counters["frames"] = static_cast<double>(frames);
  // The rate flag multiplies frames by the iterations and divides by the time; kInvert turns that
  // into seconds per frame. At 10 us a pass and 595 frames the value is about 1.68e-8, or 16.8 ns.
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(frames),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_Splitter64KiB)->Unit(benchmark::kMicrosecond);

// One general reply (0x8001) to a location report, as the driver sends for
// every report: header, body, check code, escaping and marks.
void BM_EncodeFrame8001(benchmark::State& state) {
  const jt808::FrameHead head{0x8001, "13800123456", 0x0102, static_cast<std::uint8_t>(state.range(0)), 1};
  // Laid out as the serial number answered (0x0007), the message type answered (0x0200) and result
  // 0.
  const std::uint8_t body[] = {0x00, 0x07, 0x02, 0x00, 0x00};
  for (auto _ : state) {
    auto frame = jt808::EncodeFrame(head, body);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_EncodeFrame8001)->Arg(0)->Arg(1);

// The connection's decoder as the driver runs it: a stream of 0x0200 frames
// cut at random points into reads of up to 20000 bytes, yielding owned frames.
void BM_ConnectionDecoder0200RandomCuts(benchmark::State& state) {
  jt808::SetDiagnosticSink([](std::string_view) {});
  common::Bytes frame = Frame(0);
  common::Bytes stream;
  std::size_t frames = 0;
  while (stream.size() + frame.size() <= 256 * 1024) {
    stream.insert(stream.end(), frame.begin(), frame.end());
    ++frames;
  }
  // A fixed seed repeats the same cuts on each run, so results stay comparable.
  std::mt19937 rng(808);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < stream.size();) {
    std::size_t n = std::uniform_int_distribution<std::size_t>(12, 20000)(rng);
    // Takes the whole rest when n exceeds it or would leave under 12 bytes, so no read is shorter
    // than 12 and the cuts add up to the stream. With 20005 bytes left and n at 20000, the last
    // read is 20005 bytes.
    if (stream.size() - at < n + 12) n = stream.size() - at;
    cuts.push_back(n);
    at += n;
  }
  // Kept across passes, as a frame cut between two reads needs the state of the earlier Feed. The
  // stream ends on a frame boundary, so each pass starts with nothing pending.
  jt808::ConnectionDecoder decoder;
  std::vector<jt808::StreamItem> items;
  std::size_t seen = 0;
  for (auto _ : state) {
    std::size_t at = 0;
    for (std::size_t n : cuts) {
      items.clear();
      decoder.Feed(std::span<const std::uint8_t>(stream).subspan(at, n), items);
      seen += items.size();
      at += n;
    }
  }
  benchmark::DoNotOptimize(seen);
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(frames),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  jt808::SetDiagnosticSink({});
}
BENCHMARK(BM_ConnectionDecoder0200RandomCuts)->Unit(benchmark::kMicrosecond);

}  // namespace
