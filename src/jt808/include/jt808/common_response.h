#pragma once

#include <fmt/format.h>

#include <cstdint>

#include "common/encoding.h"
#include "common/json_writer.h"
#include "common/result.h"
#include "jt808/message.h"

namespace jt808 {

// A decoded terminal general response (0x0001) body.
struct TerminalCommonResp {
  std::uint16_t Type = 0;          // ID of the platform message answered
  std::uint16_t SerialNumber = 0;  // serial number of the platform message answered
  std::uint8_t Result = 0;
};

// Decodes a terminal general response body (at least 5 bytes; more are ignored).
common::Result<TerminalCommonResp> HandleTerminalCommonResp(const Message& message);
// The platform general response (0x8001) body answering `msg`: its serial number, its ID, `msgResult`.
common::Result<common::Bytes> HandleTerminalCommonUseResp(const Message& msg, std::int64_t msgResult);

// JSON form: "type", "serialNumber", "result".
void WriteJson(common::JsonWriter& w, const TerminalCommonResp& r);

}  // namespace jt808

template <>
struct fmt::formatter<jt808::TerminalCommonResp> : fmt::formatter<std::string_view> {
  auto format(const jt808::TerminalCommonResp& r, format_context& ctx) const -> format_context::iterator {
    return fmt::format_to(ctx.out(), "{{Type:{} SerialNumber:{} Result:{}}}", r.Type, r.SerialNumber,
                          r.Result);
  }
};
