#include "jt808/terminal_param.h"

#include "body_util.h"
#include "jt808/gbk.h"
#include "jt808/reader.h"

namespace jt808 {
namespace {

constexpr std::uint32_t kBlindAreaMonitor = 0xF367;

// The value types of the terminal parameters (the parameter table of JT/T 808,
// 2013 and 2019 editions). Parameters of other layouts (BYTE[4], BYTE[8], the
// video and active-safety blocks) and the user-defined range have no entry.
enum class ParamType : std::uint8_t { kNone, kByte, kWord, kDword, kString };

ParamType TypeOf(std::uint32_t id) {
  struct Range {
    std::uint32_t first, last;
    ParamType type;
  };
  static constexpr Range kTable[] = {
      {0x0001, 0x0007, ParamType::kDword},  // heartbeat interval, TCP/UDP/SMS time-outs and retries
      {0x0010, 0x0017,
       ParamType::kString},                 // main and backup server: APN, dial-up user and password, address
      {0x0018, 0x0019, ParamType::kDword},  // server TCP and UDP port (2013)
      {0x001A, 0x001A, ParamType::kString},  // IC card authentication main server
      {0x001B, 0x001C, ParamType::kDword},   // its TCP and UDP port
      {0x001D, 0x001D, ParamType::kString},  // IC card authentication backup server
      {0x0020, 0x0022, ParamType::kDword},   // reporting strategy, scheme, interval without driver
      {0x0023, 0x0026, ParamType::kString},  // slave server APN, user, password, address (2019)
      {0x0027, 0x0029, ParamType::kDword},   // reporting intervals: asleep, emergency, default
      {0x002C, 0x0030, ParamType::kDword},   // distance intervals, corner angle
      {0x0031, 0x0031, ParamType::kWord},    // electronic fence radius
      {0x0040, 0x0044, ParamType::kString},  // platform, reset, factory reset, SMS and alarm SMS numbers
      {0x0045, 0x0047, ParamType::kDword},   // answering strategy, longest call, monthly call time
      {0x0048, 0x0049, ParamType::kString},  // monitoring number, privileged SMS number
      {0x0050, 0x005A, ParamType::kDword},   // alarm masks and switches, speed and driving-time limits
      {0x005B, 0x005E, ParamType::kWord},    // over-speed and fatigue warning margins, collision, rollover
      {0x0064, 0x0065, ParamType::kDword},   // timed and distance photographs
      {0x0070, 0x0074, ParamType::kDword},   // picture quality, brightness, contrast, saturation, chroma
      {0x0080, 0x0080, ParamType::kDword},   // odometer reading
      {0x0081, 0x0082, ParamType::kWord},    // province and city ID
      {0x0083, 0x0083, ParamType::kString},  // licence plate
      {0x0084, 0x0084, ParamType::kByte},    // plate colour
      {0x0090, 0x0092, ParamType::kByte},    // GNSS mode, baud rate, output frequency
      {0x0093, 0x0093, ParamType::kDword},   // GNSS collection frequency
      {0x0094, 0x0094, ParamType::kByte},    // GNSS upload mode
      {0x0095, 0x0095, ParamType::kDword},   // GNSS upload setting
      {0x0100, 0x0100, ParamType::kDword},   // CAN channel 1 collection interval
      {0x0101, 0x0101, ParamType::kWord},    // CAN channel 1 upload interval
      {0x0102, 0x0102, ParamType::kDword},   // CAN channel 2 collection interval
      {0x0103, 0x0103, ParamType::kWord},    // CAN channel 2 upload interval
  };
  for (const Range& r : kTable) {
    if (id >= r.first && id <= r.last) return r.type;
  }
  return ParamType::kNone;
}

// The value of a numeric or text parameter; null when the length does not fit its type.
ParamValue DecodeValue(ParamType type, Reader& value, std::size_t n) {
  switch (type) {
    case ParamType::kByte:
      if (n == 1) return static_cast<std::int64_t>(*value.Read<Type("UInt8")>());
      break;
    case ParamType::kWord:
      if (n == 2) return static_cast<std::int64_t>(*value.Read<Type("UInt16BE")>());
      break;
    case ParamType::kDword:
      if (n == 4) return static_cast<std::int64_t>(*value.Read<Type("UInt32BE")>());
      break;
    case ParamType::kString: {
      // Terminals often end the text with zero bytes; they are not part of it.
      auto bytes = value.Unread();
      while (!bytes.empty() && bytes.back() == 0) bytes = bytes.first(bytes.size() - 1);
      return GbkToUtf8(bytes);
    }
    case ParamType::kNone:
      break;
  }
  return std::monostate{};
}

}  // namespace

common::Result<GetTerminalParamResp> HandleGetTerminalParamResp(const Message& message) {
  const auto& bytes = message.MessageBody;
  if (bytes.size() < 3) return common::Fail(detail::ShortBody("查询终端参数应答", bytes.size(), 3));
  Reader body(bytes);
  GetTerminalParamResp r;
  r.RespSerialNumber = *body.Read<Type("UInt16BE")>();
  r.ParamSum = *body.Read<Type("UInt8")>();
  // The count byte does not limit the loop: items are read while they can start.
  while (body.Position() + 1 < bytes.size()) {
    auto id = body.Read<Type("UInt32BE")>();
    if (!id) return common::Fail(std::move(id).error());
    auto n = body.Read<Type("UInt8")>();
    if (!n) return common::Fail(std::move(n).error());
    auto value = body.Take(*n);
    if (!value) return common::Fail(std::move(value).error());
    ParamItem item;
    item.ParamID = *id;
    item.Length = *n;
    if (*n == 0) {
      // no value
    } else if (*id == kBlindAreaMonitor) {
      if (*n >= 2) {
        // The two thresholds are the first two value bytes; longer values carry nothing else known.
        BlindAreaMonitor m;
        m.BackApproachTimeInterval = *value->Read<Type("UInt8")>();
        m.FlankApproachTimeInterval = *value->Read<Type("UInt8")>();
        item.Data = m;
      }
    } else {
      item.Data = DecodeValue(TypeOf(*id), *value, *n);
    }
    r.ParamItems.push_back(item);
  }
  return r;
}

void WriteJson(common::JsonWriter& w, const ParamItem& item) {
  w.BeginObject();
  w.Key("paramid").Uint(item.ParamID);
  w.Key("length").Uint(item.Length);
  w.Key("data");
  if (const auto* v = std::get_if<std::int64_t>(&item.Data)) {
    w.Int(*v);
  } else if (const auto* text = std::get_if<std::string>(&item.Data)) {
    w.String(*text);
  } else if (const auto* b = std::get_if<BlindAreaMonitor>(&item.Data)) {
    w.BeginObject();
    w.Key("backApproachTimeInterval").Uint(b->BackApproachTimeInterval);
    w.Key("flankApproachTimeInterval").Uint(b->FlankApproachTimeInterval);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

void WriteJson(common::JsonWriter& w, const GetTerminalParamResp& r) {
  w.BeginObject();
  w.Key("respSerialNumber").Uint(r.RespSerialNumber);
  w.Key("paramSum").Uint(r.ParamSum);
  w.Key("paramItems").BeginArray();
  for (const auto& item : r.ParamItems) WriteJson(w, item);
  w.EndArray();
  w.EndObject();
}

}  // namespace jt808
