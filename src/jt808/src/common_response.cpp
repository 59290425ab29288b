/*
 * Decodes and builds the five-byte general response: two 16-bit numbers, serial number and type,
 * then a one-byte result. Decoding goes through Reader and encoding through AppendTypeConvert,
 * both in that order.
 */
#include "jt808/common_response.h"

#include "body_util.h"
#include "jt808/reader.h"
#include "jt808/writer.h"

namespace jt808 {

common::Result<TerminalCommonResp> HandleTerminalCommonResp(const Message& message) {
  constexpr std::size_t kFixed = 5;
  if (message.MessageBody.size() < kFixed) {
    return common::Fail(detail::ShortBody("终端通用应答", message.MessageBody.size(), kFixed));
  }
  Reader body(message.MessageBody);
  TerminalCommonResp r;
  // Dereferenced without a test because the length check above covers all five bytes; a further
  // field needs kFixed raised first.
  r.SerialNumber = *body.Read<Type("UInt16BE")>();
  r.Type = *body.Read<Type("UInt16BE")>();
  r.Result = *body.Read<Type("UInt8")>();
  return r;
}

common::Result<common::Bytes> HandleTerminalCommonUseResp(const Message& msg, std::int64_t msgResult) {
  common::Bytes out;
  out.reserve(5);
  // The serial number and type are those of the message being answered, not new ones.
  if (auto st = AppendTypeConvert(Type("UInt16BE"), TypedValue(std::int64_t{msg.SerialNumber}), out); !st) {
    return common::Fail(std::move(st).error());
  }
  if (auto st = AppendTypeConvert(Type("UInt16BE"), TypedValue(std::int64_t{msg.Type}), out); !st) {
    return common::Fail(std::move(st).error());
  }
  if (auto st = AppendTypeConvert(Type("UInt8"), TypedValue(msgResult), out); !st) {
    return common::Fail(std::move(st).error());
  }
  return out;
}

void WriteJson(common::JsonWriter& w, const TerminalCommonResp& r) {
  w.BeginObject();
  // The JSON puts the type first, unlike the body.
  w.Key("type").Uint(r.Type);
  w.Key("serialNumber").Uint(r.SerialNumber);
  w.Key("result").Uint(r.Result);
  w.EndObject();
}

}  // namespace jt808
