#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "common/encoding.h"
#include "common/json_writer.h"

namespace jt808 {

// One decoded JT/T 808 frame, or the description of a reply header to build.
struct Message {
  std::uint16_t Type = 0;              // message ID
  std::uint16_t BodyProperties = 0;    // raw property word (2013 form; 0 in the 2019 form)
  std::uint8_t ProtocolVersion = 0;    // protocol version (2019 form), else 0
  std::string MobileNumber;            // phone number as decimal digits without leading zeros
  std::uint16_t SerialNumber = 0;      // message serial number
  std::uint16_t SubPackageTotal = 0;   // package total, 0 when not sub-packaged
  std::uint16_t SubPackageNumber = 0;  // package number, 0 when not sub-packaged
  std::uint32_t BodyLength = 0;        // body length from the property word (replies: the body's length)
  std::uint8_t EncryptionType = 0;     // property bits 10-12
  bool SubPackage = false;             // property bit 13
  std::uint8_t VersionFlag = 0;        // 1 for the 2019 form, 0 for the 2013 form
  std::uint8_t ReservedBit = 0;        // property bits 14-15 (2013 form), else 0
  common::Bytes MessageBody;           // the body
  std::string MessageBodyHex;          // the body as lowercase hexadecimal
};

// JSON form: "type", "bodyProperties", "protocolVersion", "mobileNumber",
// "serialNumber", "subPackageTotal", "subPackageNumber", "bodyLength",
// "encryptionType", "subPackage", "versionFlag", "reservedBit",
// "messageBody" (base64), "messageBodyHex".
void WriteJson(common::JsonWriter& w, const Message& m);

}  // namespace jt808

// "%+v" form: {Type:512 BodyProperties:... MessageBody:[1 2 3] MessageBodyHex:010203}
template <>
struct fmt::formatter<jt808::Message> : fmt::formatter<std::string_view> {
  auto format(const jt808::Message& m, format_context& ctx) const -> format_context::iterator {
    auto out =
        fmt::format_to(ctx.out(),
                       "{{Type:{} BodyProperties:{} ProtocolVersion:{} MobileNumber:{} SerialNumber:{} "
                       "SubPackageTotal:{} SubPackageNumber:{} BodyLength:{} EncryptionType:{} "
                       "SubPackage:{} VersionFlag:{} ReservedBit:{} MessageBody:[{}] MessageBodyHex:{}}}",
                       m.Type, m.BodyProperties, m.ProtocolVersion, m.MobileNumber, m.SerialNumber,
                       m.SubPackageTotal, m.SubPackageNumber, m.BodyLength, m.EncryptionType, m.SubPackage,
                       m.VersionFlag, m.ReservedBit, fmt::join(m.MessageBody, " "), m.MessageBodyHex);
    return out;
  }
};
