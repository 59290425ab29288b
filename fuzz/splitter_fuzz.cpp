// Feeds a byte stream cut into chunks to the per-connection splitter and the
// map-backed splitter; both must yield the same well-formed frames.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "jt808/diagnostics.h"
#include "jt808/splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (jt808::SetDiagnosticSink([](std::string_view) {}), true);
  (void)quiet;
  if (size < 1) return 0;
  // The first byte picks the chunk length (1 to 32 bytes).
  std::size_t step = (data[0] & 0x1F) + 1;
  std::span<const std::uint8_t> stream(data + 1, size - 1);

  jt808::FrameSplitter splitter;
  jt808::ByteFlowCacheMapping cache;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    auto chunk = stream.subspan(at, std::min(step, stream.size() - at));
    std::vector<common::Bytes> direct;
    auto st = splitter.Split(chunk, direct);
    auto mapped = jt808::subPackDecoder("conn", chunk, cache);
    if (st.has_value() != mapped.has_value()) std::abort();
    if (!st) continue;
    if (direct != *mapped) std::abort();
    for (const auto& f : direct) {
      if (f.size() < 3 || f.front() != 0x7E || f.back() != 0x7E) std::abort();
      for (std::size_t i = 1; i + 1 < f.size(); ++i) {
        if (f[i] == 0x7E) std::abort();
      }
    }
    if (splitter.Partial().size() > jt808::kMaxPartialFrame) std::abort();
    if (splitter.Partial() != cache.Load("conn").value_or(common::Bytes{})) std::abort();
  }
  return 0;
}
