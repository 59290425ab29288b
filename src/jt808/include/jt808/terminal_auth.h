#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>

#include "common/json_writer.h"
#include "common/result.h"
#include "jt808/message.h"

namespace jt808 {

// A decoded terminal authentication (0x0102) body.
struct TerminalAuth {
  std::string AuthCode;         // the authentication code
  std::string IMEI;             // 2019 terminals only
  std::string SoftwareVersion;  // 2019 terminals only, zero padding removed
};

// The authentication code of a 2013 body: the whole body as text, zero bytes included.
common::Result<std::string> HandleTerminalAuth(std::span<const std::uint8_t> body);
// Decodes an authentication body by its header form: a 2013 header as above;
// a 2019 header as code length, code, IMEI (15 bytes), software version (20 bytes).
common::Result<TerminalAuth> HandleTerminalAuth(const Message& message);

// JSON form: "authCode", "imei", "softwareVersion".
void WriteJson(common::JsonWriter& w, const TerminalAuth& a);

}  // namespace jt808

template <>
struct fmt::formatter<jt808::TerminalAuth> : fmt::formatter<std::string_view> {
  auto format(const jt808::TerminalAuth& a, format_context& ctx) const -> format_context::iterator {
    return fmt::format_to(ctx.out(), "{{AuthCode:{} IMEI:{} SoftwareVersion:{}}}", a.AuthCode, a.IMEI,
                          a.SoftwareVersion);
  }
};
