#include "jt808/terminal_param.h"

#include "body_util.h"
#include "jt808/reader.h"

namespace jt808 {
namespace {

constexpr std::uint32_t kBlindAreaMonitor = 0xF367;

// Parameters whose value is a DWORD.
bool IsDwordParam(std::uint32_t id) {
  return (id >= 0x0020 && id <= 0x0022) || (id >= 0x0027 && id <= 0x0029) || (id >= 0x002C && id <= 0x0030) ||
         (id >= 0x0055 && id <= 0x005A) || (id >= 0x0070 && id <= 0x0074);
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
    } else if (IsDwordParam(*id)) {
      if (*n == 4) item.Data = static_cast<std::int64_t>(*value->Read<Type("UInt32BE")>());
    } else if (*id == kBlindAreaMonitor && *n >= 2) {
      // The two thresholds are the first two value bytes; longer values carry nothing else known.
      BlindAreaMonitor m;
      m.BackApproachTimeInterval = *value->Read<Type("UInt8")>();
      m.FlankApproachTimeInterval = *value->Read<Type("UInt8")>();
      item.Data = m;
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
