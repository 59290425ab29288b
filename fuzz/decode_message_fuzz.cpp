// Decodes arbitrary frame content with both header forms, and checks that
// escaping round-trips and that a decoded header can be written again.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "jt808/diagnostics.h"
#include "jt808/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (jt808::SetDiagnosticSink([](std::string_view) {}), true);
  (void)quiet;
  std::span<const std::uint8_t> in(data, size);

  auto escaped = jt808::MessageEscape(in);
  if (jt808::MessageUnEscape(escaped) != common::Bytes(in.begin(), in.end())) std::abort();
  auto unescaped = jt808::MessageUnEscape(in);
  if (unescaped.size() > size) std::abort();

  for (std::uint8_t version : {0, 1}) {
    auto m = jt808::DecodeMessage(in, version);
    if (!m) continue;
    if (m->VersionFlag != version) std::abort();
    auto header = jt808::MessageHeadGenerateBeforeAuth(*m);
    if (header && m->BodyLength <= jt808::kMaxBodyLength) {
      // A header written from a decoded one has the size the form calls for.
      std::size_t want = (version == 1 ? 17 : 12) + (m->SubPackage ? 4 : 0);
      if (header->size() != want) std::abort();
    }
  }
  auto whole = jt808::DecodeFrameContent(unescaped);
  (void)whole;
  auto frame = jt808::MessageCheckEscapeMark(in);
  if (!frame || frame->front() != 0x7E || frame->back() != 0x7E) std::abort();
  return 0;
}
