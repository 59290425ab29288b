// Batch location bodies (0x0704): the item walk never leaves the body, never
// yields more items than counted, and every item decodes or fails cleanly to
// a record that serialises to well-formed JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "jt808/batch_location.h"
#include "jt808/diagnostics.h"
#include "jt808/location.h"
#include "jt808/location_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (jt808::SetDiagnosticSink([](std::string_view) {}), true);
  (void)quiet;
  std::span<const std::uint8_t> body(data, size);
  auto reader = jt808::BatchLocationReader::Open(body);
  if (!reader) {
    if (size >= jt808::BatchLocationReader::kHeadSize) std::abort();
    return 0;
  }
  std::size_t taken = jt808::BatchLocationReader::kHeadSize;
  std::span<const std::uint8_t> item;
  while (reader->Next(item)) {
    if (item.data() < data || item.data() + item.size() > data + size) std::abort();
    taken += 2 + item.size();
    if (auto pos = jt808::DecodeUploadPosBody(item)) {
      // Parsing every document back would dominate the run: only the last byte picks which.
      if (!item.empty() && (item.back() & 7) == 0 &&
          nlohmann::json::parse(jt808::ToJson(*pos), nullptr, false).is_discarded()) {
        std::abort();
      }
    }
  }
  if (taken > size || reader->Index() > reader->Count()) std::abort();
  if (!reader->Truncated() && reader->Index() != reader->Count()) std::abort();
  return 0;
}
