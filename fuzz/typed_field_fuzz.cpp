// Reads every type name from arbitrary bytes and writes arbitrary text with every type name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jt808/reader.h"
#include "jt808/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& entry : jt808::detail::kFieldTypeNames) {
    jt808::Reader r(std::span<const std::uint8_t>(data, size));
    auto v = jt808::Buf2TypeValue(entry.type, r);
    if (r.Position() > size) std::abort();
    if (v) {
      // Whatever was read can be offered to the writer; it may refuse, never crash.
      auto written = jt808::WriteTypeConvert(entry.type, *v);
      (void)written;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    auto w = jt808::WriteTypeConvert(entry.type, jt808::TypedValue(text));
    (void)w;
  }
  return 0;
}
