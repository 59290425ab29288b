// Feeds a byte stream (frames, attachment packets, noise) cut into reads to
// the per-connection decoder. Whatever the bytes and the cuts, it yields only
// well-formed frames, attachment data within its packet, and keeps bounded state.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "jt808/attachment.h"
#include "jt808/diagnostics.h"
#include "jt808/stream_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (jt808::SetDiagnosticSink([](std::string_view) {}), true);
  (void)quiet;
  if (size < 1) return 0;
  // The first byte picks the read length (1 to 64 bytes).
  const std::size_t step = (data[0] & 0x3F) + 1;
  std::span<const std::uint8_t> stream(data + 1, size - 1);

  jt808::DecoderLimits limits;
  limits.MaxPacketData = 1 << 16;
  jt808::ConnectionDecoder decoder(limits);
  std::vector<jt808::StreamItem> items;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    items.clear();
    decoder.Feed(stream.subspan(at, std::min(step, stream.size() - at)), items);
    for (const auto& item : items) {
      if (const auto* f = std::get_if<jt808::RawFrame>(&item)) {
        const auto& b = f->Bytes;
        if (b.size() < 3 || b.front() != 0x7E || b.back() != 0x7E) std::abort();
        for (std::size_t i = 1; i + 1 < b.size(); ++i) {
          if (b[i] == 0x7E) std::abort();
        }
      } else if (const auto* d = std::get_if<jt808::AttachmentData>(&item)) {
        if (d->DataLength > limits.MaxPacketData) std::abort();
        if (d->At < d->DataOffset ||
            d->At + d->Data.size() + d->Remaining != std::uint64_t{d->DataOffset} + d->DataLength)
          std::abort();
      }
    }
    if (decoder.PendingBytes() > limits.MaxPacketData) std::abort();
  }
  return 0;
}
