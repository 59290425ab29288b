/*
 * Decodes terminal registration bodies and builds the reply body. VersionFlag 1 selects the 2019
 * layout; otherwise the body length decides between the short and long 2013 layouts. Both decoders
 * check the length of the fixed part once, then read the fields in wire order through one cursor,
 * and the plate takes whatever bytes are left. The plate colour is stored both as its number and
 * as a name.
 */
#include "jt808/terminal_register.h"

#include "body_util.h"
#include "jt808/reader.h"
#include "jt808/writer.h"

namespace jt808 {
namespace {

using common::Bytes;

// 2 + 2 + 5 + 8 + 7 + 1: province, city, manufacturer, terminal type, terminal ID and plate
// colour.
constexpr std::size_t kShortFixed = 25;  // fields before the plate, short 2013 layout
// The same sum with a 20-byte terminal type: 2 + 2 + 5 + 20 + 7 + 1.
constexpr std::size_t kLongFixed = 37;   // fields before the plate, long 2013 layout
// Bodies of 25 to 38 bytes are therefore read as short, which leaves at most 13 bytes for the
// plate.
constexpr std::size_t kLongFrom = 39;    // bodies of this length or more use the long layout
// 2 + 2 + 11 + 30 + 30 + 1, with wider manufacturer, type and ID fields.
constexpr std::size_t kFixed2019 = 76;   // fields before the plate, 2019 layout

// Reads a text field of `size` bytes with the reader of `type`.
template <FieldType T>
std::string TextField(Reader& body, std::size_t size) {
  // The text readers consume everything unread, so the field is cut to its own reader first;
  // otherwise it would run on into the fields behind it.
  Reader field = *body.Take(size);  // the caller checked the body length
  return *field.Read<T>();
}

common::Result<TerminalRegister> Decode2013(std::span<const std::uint8_t> bytes) {
  bool shortLayout = bytes.size() < kLongFrom;
  std::size_t fixed = shortLayout ? kShortFixed : kLongFixed;
  // Only the short layout can fail here, since a long body already has at least 39 bytes.
  if (bytes.size() < fixed) return common::Fail(detail::ShortBody("终端注册", bytes.size(), fixed));
  Reader body(bytes);
  TerminalRegister r;
  r.ProvinceID = *body.Read<Type("UInt16BE")>();
  r.CityID = *body.Read<Type("UInt16BE")>();
  r.ManufacturerID = TextField<Type("String")>(body, 5);
  r.TerminalType = TextField<Type("String")>(body, shortLayout ? 8 : 20);
  r.TerminalID = TextField<Type("String")>(body, 7);
  r.LicensePlateColor = *body.Read<Type("UInt8")>();
  // A plate sent with a terminating zero byte loses it in the short layout;
  // a text of 8 bytes or fewer is read again whole.
  std::string plate = shortLayout ? *body.Read<Type("GBKZERO")>() : *body.Read<Type("GBK")>();
  // The second read sees the same bytes because text reads do not move the cursor. The length is
  // that of the UTF-8 text: "粤B12345" is 8 bytes in GBK but 9 in UTF-8. Sent without a zero byte,
  // it loses its last digit, drops to 8 and is read again whole; sent with one, it stays at 9 and
  // is kept.
  if (plate.size() <= 8) plate = *body.Read<Type("GBK")>();
  r.LicensePlate = std::move(plate);
  r.LicensePlateColorString = std::string(LicensePlateColorName(r.LicensePlateColor));
  return r;
}

common::Result<TerminalRegister> Decode2019(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFixed2019) return common::Fail(detail::ShortBody("终端注册", bytes.size(), kFixed2019));
  Reader body(bytes);
  TerminalRegister r;
  r.ProvinceID = *body.Read<Type("UInt16BE")>();
  r.CityID = *body.Read<Type("UInt16BE")>();
  r.ManufacturerID = detail::TrimZeroPadding(TextField<Type("String")>(body, 11));
  r.TerminalType = detail::TrimZeroPadding(TextField<Type("String")>(body, 30));
  r.TerminalID = detail::TrimZeroPadding(TextField<Type("String")>(body, 30));
  r.LicensePlateColor = *body.Read<Type("UInt8")>();
  // The plate has no length field, so it is the whole rest of the body, with zero padding trimmed
  // after conversion to UTF-8.
  r.LicensePlate = detail::TrimZeroPadding(*body.Read<Type("GBK")>());
  r.LicensePlateColorString = std::string(LicensePlateColorName(r.LicensePlateColor));
  return r;
}

}  // namespace

std::string_view LicensePlateColorName(std::uint8_t color) {
  switch (color) {
    case 1:
      return "蓝色";
    case 2:
      return "黄色";
    case 3:
      return "黑色";
    case 4:
      return "白色";
    default:
      return "其他";
  }
}

common::Result<TerminalRegister> HandleTerminalRegister(const Message& message) {
  if (message.VersionFlag == 1) return Decode2019(message.MessageBody);
  return Decode2013(message.MessageBody);
}

// Builds the reply body: the serial number of the request in 2 bytes, big-endian, the result in 1
// byte, then the authentication code. The code is added only for result 0, so for other results
// authCode is ignored and the body ends after 3 bytes. The first failing append ends the call and
// its error is returned instead of a partial body.
common::Result<Bytes> HandleTerminalRegisterResp(const Message& msg, std::int64_t msgResult,
                                                 std::string_view authCode) {
  Bytes out;
  out.reserve(3 + authCode.size());
  if (auto st = AppendTypeConvert(Type("UInt16BE"), TypedValue(std::int64_t{msg.SerialNumber}), out); !st) {
    return common::Fail(std::move(st).error());
  }
  if (auto st = AppendTypeConvert(Type("UInt8"), TypedValue(msgResult), out); !st) {
    return common::Fail(std::move(st).error());
  }
  if (msgResult == 0) {
    if (auto st = AppendTypeConvert(Type("String"), TypedValue(std::string(authCode)), out); !st) {
      return common::Fail(std::move(st).error());
    }
  }
  return out;
}

void WriteJson(common::JsonWriter& w, const TerminalRegister& r) {
  w.BeginObject();
  w.Key("provinceId").Uint(r.ProvinceID);
  w.Key("cityId").Uint(r.CityID);
  w.Key("manufacturerId").String(r.ManufacturerID);
  w.Key("terminalType").String(r.TerminalType);
  w.Key("terminalId").String(r.TerminalID);
  w.Key("licensePlateColor").Uint(r.LicensePlateColor);
  w.Key("licensePlate").String(r.LicensePlate);
  w.Key("licensePlateColorString").String(r.LicensePlateColorString);
  w.Key("table").String(r.Table);
  w.EndObject();
}

}  // namespace jt808
