/*
 * Decodes a terminal's authentication body. With VersionFlag 1 it holds a length byte, the code, a
 * fixed-size IMEI and a fixed-size software version; otherwise the whole body is the code and the
 * other two fields keep their defaults.
 */
#include "jt808/terminal_auth.h"

#include "body_util.h"
#include "jt808/reader.h"

namespace jt808 {
namespace {

constexpr std::size_t kImeiSize = 15;
constexpr std::size_t kVersionSize = 20;

}  // namespace

common::Result<std::string> HandleTerminalAuth(std::span<const std::uint8_t> body) {
  Reader r(body);
  return r.Read<Type("String")>();
}

common::Result<TerminalAuth> HandleTerminalAuth(const Message& message) {
  TerminalAuth a;
  if (message.VersionFlag != 1) {
    auto code = HandleTerminalAuth(std::span<const std::uint8_t>(message.MessageBody));
    if (!code) return common::Fail(std::move(code).error());
    a.AuthCode = std::move(*code);
    return a;
  }
  Reader body(message.MessageBody);
  auto n = body.Read<Type("UInt8")>();
  if (!n) return common::Fail(std::move(n).error());
  // The leading 1 is the length byte itself: a 6-byte code needs 1 + 6 + 15 + 20 = 42 bytes.
  std::size_t need = 1 + *n + kImeiSize + kVersionSize;
  if (message.MessageBody.size() < need) {
    return common::Fail(detail::ShortBody("终端鉴权", message.MessageBody.size(), need));
  }
  // The length check above covers these three Take calls, so their results are dereferenced
  // directly. Their order is the field order in the body, and bytes after the version are ignored.
  a.AuthCode = *body.Take(*n)->Read<Type("String")>();
  a.IMEI = detail::TrimZeroPadding(*body.Take(kImeiSize)->Read<Type("String")>());
  a.SoftwareVersion = detail::TrimZeroPadding(*body.Take(kVersionSize)->Read<Type("String")>());
  return a;
}

void WriteJson(common::JsonWriter& w, const TerminalAuth& a) {
  w.BeginObject();
  w.Key("authCode").String(a.AuthCode);
  w.Key("imei").String(a.IMEI);
  w.Key("softwareVersion").String(a.SoftwareVersion);
  w.EndObject();
}

}  // namespace jt808
