#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "common/encoding.h"
#include "common/json_writer.h"
#include "common/result.h"
#include "jt808/message.h"

namespace jt808 {

// A decoded terminal registration (0x0100) body.
struct TerminalRegister {
  std::uint16_t ProvinceID = 0;
  std::uint16_t CityID = 0;
  std::string ManufacturerID;
  std::string TerminalType;  // terminal model
  std::string TerminalID;
  std::uint8_t LicensePlateColor = 0;
  std::string LicensePlate;
  std::string LicensePlateColorString;  // colour name of LicensePlateColor
  std::string Table;                    // not in the body; set by the registration flow
};

// Decodes a registration body. With a 2013 header the layout follows the body
// length (under 39 bytes the short layout, fixed fields kept byte for byte);
// with a 2019 header: province, city, manufacturer 11, model 30, terminal ID
// 30 bytes (zero padding removed), colour, plate (GBK, zero padding removed).
common::Result<TerminalRegister> HandleTerminalRegister(const Message& message);
// The registration reply (0x8100) body: the registration's serial number, the
// result and, for result 0 only, the authentication code.
common::Result<common::Bytes> HandleTerminalRegisterResp(const Message& msg, std::int64_t msgResult,
                                                         std::string_view authCode);
// The colour name of a plate colour code ("蓝色", "黄色", "黑色", "白色", else "其他").
std::string_view LicensePlateColorName(std::uint8_t color);

// JSON form with the keys "provinceId", "cityId", "manufacturerId", "terminalType",
// "terminalId", "licensePlateColor", "licensePlate", "licensePlateColorString", "table".
void WriteJson(common::JsonWriter& w, const TerminalRegister& r);

}  // namespace jt808

template <>
struct fmt::formatter<jt808::TerminalRegister> : fmt::formatter<std::string_view> {
  auto format(const jt808::TerminalRegister& r, format_context& ctx) const -> format_context::iterator {
    return fmt::format_to(ctx.out(),
                          "{{ProvinceID:{} CityID:{} ManufacturerID:{} TerminalType:{} TerminalID:{} "
                          "LicensePlateColor:{} LicensePlate:{} LicensePlateColorString:{} Table:{}}}",
                          r.ProvinceID, r.CityID, r.ManufacturerID, r.TerminalType, r.TerminalID,
                          r.LicensePlateColor, r.LicensePlate, r.LicensePlateColorString, r.Table);
  }
};
