// Decodes arbitrary parameter query replies and terminal general responses.
#include <cstdint>
#include <cstdlib>

#include "jt808/analyze.h"
#include "jt808/common_response.h"
#include "jt808/terminal_param.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  jt808::Message m;
  m.MessageBody.assign(data, data + size);
  auto p = jt808::HandleGetTerminalParamResp(m);
  if (p) {
    // A 3-byte head, then 5 bytes before each item's value: items of 4 and 2 bytes need 3 + 9 + 7
    // = 19.
    std::size_t used = 3;
    for (const auto& item : p->ParamItems) used += 5 + item.Length;
    if (used > size) std::abort();
    auto map = jt808::GenerateDataMapForAnalyze("", "", *p);
    if (!map || map->size() != 3) std::abort();
  }
  auto r = jt808::HandleTerminalCommonResp(m);
  // Checked both ways: 4 bytes must be refused, 5 or more accepted whatever they hold.
  if (r.has_value() != (size >= 5)) std::abort();
  return 0;
}
