// Terminal authentication (0x0102): the terminal presents the code its
// registration gave it; the vehicle goes online.

#include <fmt/format.h>

#include "flow.h"
#include "jt808/terminal_auth.h"
#include "terminal/ids.h"

namespace terminal {

namespace {

const ReplyTexts kAuthReplyTexts{
    "终端{}生成鉴权的平台通用应答失败:{}",
    "终端{}生成鉴权成功消息头失败:{}",
    "终端{}鉴权成功消息发送失败:{}",
    "向终端{}鉴权成功消息发送成功",
};

}  // namespace

asio::awaitable<Outcome> MessageHandler::HandleAuth(ConnState& st, Frame& frame) {
  const jt808::Message& msg = frame.msg;
  const std::string& phone = msg.MobileNumber;
  auto decoded = jt808::HandleTerminalAuth(msg);
  if (st.log.Enabled(logging::Severity::kDebug)) {
    std::string hex = frame.Hex();
    if (decoded) hex = MaskSecretInHex(std::move(hex), decoded->AuthCode);
    st.log.Debugf("鉴权Hex:{}", hex);
  }
  if (!decoded) {
    st.log.Errorf("终端{}解析终端鉴权内容失败:{}", phone, decoded.error().text());
    co_return Outcome::Failed();
  }
  frame.analysis = {{"dataString", MaskSecret(decoded->AuthCode)}};
  const std::string code = WithoutNul(decoded->AuthCode);
  st.log.Debugf("authCode:{}", MaskSecret(code));

  auto& tables = *deps_.tables;
  auto device = tables.MobileDeviceMapping()->Load(phone);
  // The vehicle configured for the phone, for the refusal lines.
  const std::string plate = device ? (*device)->Id : std::string();
  auto terminalId = tables.UidTerminalIDMapping()->Load(phone);
  if (!terminalId) {
    st.log.Errorf("根据手机号从缓存中获取终端{}失败", phone);
    LogRefusal(st.log, "鉴权", phone, plate,
               device ? metrics::Refusal::kNotRegistered : metrics::Refusal::kUnknownTerminal);
    co_return Outcome::Failed();
  }
  if (!device) {
    st.log.Errorf("缓存中获取终端{}失败", phone);
    LogRefusal(st.log, "鉴权", phone, plate, metrics::Refusal::kUnknownTerminal);
    co_return Outcome::Failed();
  }
  const models::Device& d = **device;
  // A device without a stored code has no credential to present: an empty
  // code never logs in.
  const std::string& stored = d.DeviceConfig.Settings.AuthCode;
  if (stored.empty() || code != stored) {
    st.log.Errorf("终端{}发来的鉴权码错误", phone);
    LogRefusal(st.log, "鉴权", phone, plate, metrics::Refusal::kWrongCode);
    co_return Outcome::Failed();
  }

  Session session;
  if (auto existing = deps_.sessions->GetBySessionID(st.sessionID)) {
    session = std::move(*existing);
    session.IsAuthenticated = true;
  } else {
    session.ID = st.sessionID;
    session.TerminalId = *terminalId;
    session.MobileNumber = phone;
    session.LicensePlate = d.Id;
    session.Conn = st.conn;
    session.Waiters = st.waiters;
    session.IsAuthenticated = true;
    session.CurrentFlowId = 1;
    session.LastCommunicateTimeStamp = 0;
  }
  session.VersionFlag = msg.VersionFlag;
  session.ProtocolVersion = msg.ProtocolVersion;

  std::vector<runtime::Field> fields;
  fields.push_back(MakeField("online", true));
  if (!co_await Publish(st, MakePoint(d.DeviceConfig.Settings.Model, d.Id, std::move(fields)),
                        PointKind::kOnline, session.Table, session.MobileNumber)) {
    co_return Outcome::Failed();
  }
  // The authenticated record is stored with the reply's serial number.
  auto reply = GeneralReply(st, msg, &session, kAuthReplyTexts, session.MobileNumber);
  if (!reply) co_return Outcome::Failed();
  st.log.Debugf("鉴权应答Hex:{}", common::HexEncode(*reply));
  st.authenticated = true;
  st.loggedOut.reset();  // back online on this connection: its end marks the vehicle offline as usual
  if (deps_.group) {
    // The group learns that the vehicle is served here; an instance that
    // served it before closes its connection.
    if (!st.claimedVehicle.empty() && st.claimedVehicle != d.Id) deps_.group->Release(st.claimedVehicle, st.sessionID);
    st.claimedVehicle = d.Id;
    deps_.group->Claim(d.Id, st.sessionID);
  }
  co_return Outcome::Answer(std::move(*reply), kAuthReplyTexts, session.MobileNumber);
}

}  // namespace terminal
