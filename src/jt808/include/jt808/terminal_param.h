#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/json_writer.h"
#include "common/result.h"
#include "jt808/message.h"

namespace jt808 {

// Blind-area monitoring settings (parameter 0xF367).
struct BlindAreaMonitor {
  std::uint8_t BackApproachTimeInterval = 0;   // rear approach alarm time threshold
  std::uint8_t FlankApproachTimeInterval = 0;  // side-rear approach alarm time threshold
};

// A parameter's value: null (unknown parameter, or a length its type does not
// have), the number of a BYTE, WORD or DWORD parameter, the text of a STRING
// parameter (GBK, trailing zero bytes dropped), or the blind-area settings.
using ParamValue = std::variant<std::monostate, std::int64_t, BlindAreaMonitor, std::string>;

// One parameter of a parameter query reply.
struct ParamItem {
  std::uint32_t ParamID = 0;
  std::uint8_t Length = 0;
  ParamValue Data;
};

// A decoded parameter query reply (0x0104) body.
struct GetTerminalParamResp {
  std::uint16_t RespSerialNumber = 0;
  std::uint8_t ParamSum = 0;  // the count byte as sent
  std::vector<ParamItem> ParamItems;
};

// Decodes a parameter query reply body; an item that runs past the body fails.
common::Result<GetTerminalParamResp> HandleGetTerminalParamResp(const Message& message);

// JSON forms: "respSerialNumber", "paramSum", "paramItems" [{"paramid", "length",
// "data"}], the blind-area settings as "backApproachTimeInterval", "flankApproachTimeInterval".
void WriteJson(common::JsonWriter& w, const GetTerminalParamResp& r);
void WriteJson(common::JsonWriter& w, const ParamItem& item);

}  // namespace jt808

template <>
struct fmt::formatter<jt808::GetTerminalParamResp> : fmt::formatter<std::string_view> {
  auto format(const jt808::GetTerminalParamResp& r, format_context& ctx) const -> format_context::iterator {
    auto out = fmt::format_to(ctx.out(), "{{RespSerialNumber:{} ParamSum:{} ParamItems:[", r.RespSerialNumber,
                              r.ParamSum);
    bool first = true;
    for (const auto& item : r.ParamItems) {
      out =
          fmt::format_to(out, "{}{{ParamID:{} Length:{} Data:", first ? "" : " ", item.ParamID, item.Length);
      first = false;
      if (const auto* v = std::get_if<std::int64_t>(&item.Data)) {
        out = fmt::format_to(out, "{}", *v);
      } else if (const auto* text = std::get_if<std::string>(&item.Data)) {
        out = fmt::format_to(out, "{}", *text);
      } else if (const auto* b = std::get_if<jt808::BlindAreaMonitor>(&item.Data)) {
        out = fmt::format_to(out, "{{BackApproachTimeInterval:{} FlankApproachTimeInterval:{}}}",
                             b->BackApproachTimeInterval, b->FlankApproachTimeInterval);
      } else {
        out = fmt::format_to(out, "<nil>");
      }
      out = fmt::format_to(out, "}}");
    }
    return fmt::format_to(out, "]}}");
  }
};
