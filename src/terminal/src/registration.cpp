// Registration, authentication and logout of terminals.

#include <fmt/format.h>

#include <chrono>

#include "handler_internal.h"
#include "jt808/frame.h"
#include "jt808/message_ids.h"
#include "jt808/terminal_auth.h"
#include "jt808/terminal_register.h"
#include "terminal/ids.h"
#include "terminal/platform_calls.h"

namespace terminal {

using asio::use_awaitable;

namespace {

std::int64_t NowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each text needs exactly two placeholders, the phone number first and the reply bytes second.
// HandleRegister passes them through fmt::runtime, so the compiler cannot check a changed text.
const char* RegisterSentText(std::uint8_t result) {
  switch (result) {
    case jt808::AlreadyRegisteredVehicle:
      return "给终端{}发送终端注册应答成功(车辆已经注册),响应字节:{}";
    case jt808::NotFoundVehicle:
      return "给终端{}发送终端注册应答成功(车辆未找到),响应字节:{}";
    case jt808::AlreadyRegisteredTerminal:
      return "给终端{}发送终端注册应答成功(终端已经注册),响应字节:{}";
    case jt808::NotFoundTerminal:
      return "给终端{}发送终端注册应答成功(终端未找到),响应字节:{}";
    default:
      return "给终端{}发送终端注册应答成功,响应字节:{}";
  }
}

}  // namespace

// Decides whether a phone number may be bound to a licence plate, stores a new binding, and
// answers the terminal. A refusal is also answered and ends in "成功", because the returned word
// tells whether the exchange worked, not whether the terminal was accepted. "失败" means that some
// step broke off or the send failed.
asio::awaitable<std::string> MessageHandler::HandleRegister(ConnState& st, Frame& frame) {
  const jt808::Message& msg = frame.msg;
  const std::string& phone = msg.MobileNumber;
  st.log.Debugf("注册Hex:{}", frame.Hex());
  auto decoded = jt808::HandleTerminalRegister(msg);
  if (!decoded) {
    st.log.Errorf("给终端{}解析终端注册内容失败:{}", phone, decoded.error().text());
    co_return "失败";
  }
  jt808::TerminalRegister reg = std::move(*decoded);
  const std::string plate = reg.LicensePlate;
  auto analysis = jt808::GenerateDataMapForAnalyze(frame.Hex(), plate, reg);
  if (!analysis) {
    st.log.Errorf("终端{}的生成数据分析map失败:{}", phone, analysis.error().text());
    co_return "失败";
  }
  frame.analysis = std::move(*analysis);
  st.log.Debugf("terminalLicensePlate:{}", plate);
  // The code is drawn before the decision, so a failure here ends the call with no mapping
  // touched. A repeated registration or a refusal simply drops it.
  auto fresh = NewAuthCode();
  if (!fresh) {
    st.log.Errorf("终端{}生成随机授权码失败:{}", phone, fresh.error().text());
    co_return "失败";
  }
  std::string authCode = std::move(*fresh);

  auto& tables = *deps_.tables;
  // Zero means accepted and stays in place unless a branch below sets a refusal; the reply code
  // and the session both depend on it.
  std::uint8_t result = 0;
  bool first = false;
  DevicePtr terminalDevice;
  DevicePtr vehicle;
  // The branches run in a fixed order: the phone must be known before the plate is looked up. The
  // comma expression in the second condition sets terminalDevice first, so both pointers are
  // filled once the last branch is reached.
  if (auto byMobile = tables.MobileDeviceMapping()->Load(phone); !byMobile) {
    result = jt808::NotFoundTerminal;
  } else if (terminalDevice = *byMobile, vehicle = tables.UidDeviceMapping()->Load(plate).value_or(nullptr);
             !vehicle) {
    st.log.Errorf("缓存中获取的车辆{}未找到", plate);
    result = jt808::NotFoundVehicle;
  } else {
    const auto& ts = terminalDevice->DeviceConfig.Settings;
    const auto& vs = vehicle->DeviceConfig.Settings;
    // After a first registration the phone maps to the vehicle's own record, so its Id can be
    // compared with the plate. A phone bound to plate A that asks for B is refused here, while one
    // that asks for A again passes on to the repeat case.
    if (!ts.AuthCode.empty() && terminalDevice->Id != plate) {
      // The terminal holds a registration for another vehicle: it must log out first.
      result = jt808::AlreadyRegisteredTerminal;
    } else if (!vs.AuthCode.empty() && !vs.MobileNumber.empty() && vs.MobileNumber != phone) {
      // The vehicle is registered by another terminal: its code is not handed over.
      result = jt808::AlreadyRegisteredVehicle;
    } else if (!ts.AuthCode.empty()) {
      // A terminal that repeats its registration gets a code already on record instead of the
      // fresh one, and no mapping or table is written. The vehicle's code goes first, the
      // terminal's fills in when that is empty.
      authCode = vs.AuthCode.empty() ? ts.AuthCode : vs.AuthCode;  // repeated registration
    } else {
      first = true;
      // The vehicle's model names the table that is updated below.
      reg.Table = vs.Model;
      // Shared records are replaced, not edited: a copy takes the changes and its pointer is then
      // stored, so code still holding the old pointer sees a consistent record. The references ts
      // and vs also go on pointing into the old ones.
      auto changed = std::make_shared<models::Device>(*vehicle);
      auto& cs = changed->DeviceConfig.Settings;
      cs.TerminalID = reg.TerminalID;
      cs.AuthCode = authCode;
      cs.RegisteredVehicle = true;
      cs.MobileNumber = phone;
      DevicePtr stored = changed;
      tables.IDDeviceMapping()->Store(terminalDevice->Id, stored);
      // HandleAuth loads the device by phone and compares the code found there, so this entry must
      // hold the record with the new code.
      tables.MobileDeviceMapping()->Store(phone, stored);
      tables.UidDeviceMapping()->Store(plate, stored);
      // HandleAuth refuses a phone without an entry here, and HandleLogout deletes it again.
      tables.UidTerminalIDMapping()->Store(phone, reg.TerminalID);
    }
  }

  if (first) {
    // HandleLogout resets these same four columns, so a column added here needs its counterpart
    // there.
    runtime::TableFields fields{
        {"device.settings.authCode", authCode},
        {"device.settings.terminalid", reg.TerminalID},
        {"device.settings.mobileNumber", phone},
        {"device.settings.registeredVehicle", true},
    };
    auto status = co_await AsyncUpdateTableData(app_, common::Context(), reg.Table, plate, std::move(fields),
                                                use_awaitable);
    if (!status) {
      st.log.Errorf("终端{}的车辆注册状态修改为已注册时失败:{}", phone, status.error().text());
      co_return "失败";
    }
  }

  // A refused terminal gets no code. The same string is later used to mask the logged reply, so it
  // must be exactly what was sent.
  const std::string replyCode = result == 0 ? authCode : std::string();
  auto body = jt808::HandleTerminalRegisterResp(msg, result, replyCode);
  if (!body) {
    st.log.Errorf("给终端{}生成终端注册应答失败:{}", phone, body.error().text());
    co_return "失败";
  }
  // The reply header starts as a copy of the request's, which keeps the phone number and other
  // header data. Whatever describes the request's own body or packaging is then overwritten;
  // otherwise a request split into packages would mark this single reply as split too.
  jt808::Message head = msg;
  head.Type = jt808::TERMINAL_REGISTERRESP;
  head.SerialNumber = 0;
  // The length is that of the plain body, taken before the escaping step below can lengthen it.
  head.BodyLength = static_cast<std::uint32_t>(body->size());
  head.SubPackage = false;
  head.SubPackageTotal = 0;
  head.SubPackageNumber = 0;
  head.EncryptionType = 0;
  auto header = jt808::MessageHeadGenerateBeforeAuth(head);
  if (!header) {
    st.log.Errorf("给终端{}生成消息头失败:{}", phone, header.error().text());
    co_return "失败";
  }
  common::Bytes buf = std::move(*header);
  buf.insert(buf.end(), body->begin(), body->end());
  // This comes last because it has to work on header and body together; bytes added afterwards
  // would fall outside the frame.
  auto reply = jt808::MessageCheckEscapeMark(buf);
  if (!reply) {
    st.log.Errorf("发往终端{}的消息转换失败:{}", phone, reply.error().text());
    co_return "失败";
  }

  // Only an accepted terminal gets a session, and it starts unauthenticated until HandleAuth
  // accepts the code. It is stored before the reply is sent, so it already exists when the
  // terminal's next message arrives.
  if (result == 0) {
    Session s;
    s.ID = st.sessionID;
    s.TerminalId = reg.TerminalID;
    s.MobileNumber = phone;
    s.LicensePlate = plate;
    s.Conn = MakeConnRef(st.conn);
    s.IsAuthenticated = false;
    s.CurrentFlowId = 1;
    s.LastCommunicateTimeStamp = NowUnixSeconds();
    s.Table = reg.Table;
    deps_.sessions->Put(st.sessionID, s);
  }
  if (st.log.Enabled(logging::Severity::kDebug)) {
    st.log.Debugf("terminalRegister:{}", reg);
    st.log.Debugf("注册应答Hex:{}", MaskSecretInHex(common::HexEncode(*reply), replyCode));
  }
  // The masked copy must be taken now, since the send moves the reply away. Without debug logging
  // it stays empty and the copying is saved.
  common::Bytes shown =
      st.log.Enabled(logging::Severity::kDebug) ? MaskSecretInBytes(*reply, replyCode) : common::Bytes();
  auto ec = co_await WriteFrame(*st.conn, std::move(*reply));
  if (ec) {
    st.log.Errorf("给终端{}发送终端注册应答失败:{}", phone, NetErrorText(ec));
    co_return "失败";
  }
  st.log.Debugf(fmt::runtime(RegisterSentText(result)), phone, FormatBytes(shown));
  co_return "成功";
}

// Checks the code a terminal presents against the one stored at registration, records the device
// as online and then confirms. A wrong code or an unknown phone ends in "失败" without a reply.
asio::awaitable<std::string> MessageHandler::HandleAuth(ConnState& st, Frame& frame) {
  const jt808::Message& msg = frame.msg;
  const std::string& phone = msg.MobileNumber;
  auto decoded = jt808::HandleTerminalAuth(msg);
  // This runs before the failure check, so a frame that cannot be decoded still leaves its hex in
  // the log. Masking uses the code as received, zero bytes included, because that is how it
  // appears in the frame.
  if (st.log.Enabled(logging::Severity::kDebug)) {
    std::string hex = frame.Hex();
    if (decoded) hex = MaskSecretInHex(std::move(hex), decoded->AuthCode);
    st.log.Debugf("鉴权Hex:{}", hex);
  }
  if (!decoded) {
    st.log.Errorf("终端{}解析终端鉴权内容失败:{}", phone, decoded.error().text());
    co_return "失败";
  }
  frame.analysis = {{"dataString", MaskSecret(decoded->AuthCode)}};
  std::string code;
  code.reserve(decoded->AuthCode.size());
  // Zero bytes are dropped wherever they stand, since std::string counts them when comparing: "ab"
  // followed by two zero bytes has length 4 and would not equal a stored "ab".
  for (char c : decoded->AuthCode) {
    if (c != '\0') code.push_back(c);
  }
  st.log.Debugf("authCode:{}", MaskSecret(code));

  auto& tables = *deps_.tables;
  auto terminalId = tables.UidTerminalIDMapping()->Load(phone);
  if (!terminalId) {
    st.log.Errorf("根据手机号从缓存中获取终端{}失败", phone);
    co_return "失败";
  }
  auto device = tables.MobileDeviceMapping()->Load(phone);
  if (!device) {
    st.log.Errorf("缓存中获取终端{}失败", phone);
    co_return "失败";
  }
  // The reference stays valid across the co_await below because device keeps its own pointer, even
  // if the mapping gets a new record meanwhile.
  const models::Device& d = **device;
  // A device without a stored code has no credential to present: an empty
  // code never logs in.
  const std::string& stored = d.DeviceConfig.Settings.AuthCode;
  if (stored.empty() || code != stored) {
    st.log.Errorf("终端{}发来的鉴权码错误", phone);
    co_return "失败";
  }

  Session session;
  // A terminal that registered on this connection already has a session, and only its flag
  // changes. One that comes back on a new connection with its stored code gets a session built
  // from the mappings, without registering again.
  if (auto existing = deps_.sessions->GetBySessionID(st.sessionID)) {
    session = std::move(*existing);
    session.IsAuthenticated = true;
  } else {
    session.ID = st.sessionID;
    session.TerminalId = *terminalId;
    session.MobileNumber = phone;
    session.LicensePlate = d.Id;
    session.Conn = MakeConnRef(st.conn);
    session.IsAuthenticated = true;
    session.CurrentFlowId = 1;
    session.LastCommunicateTimeStamp = 0;
  }

  std::vector<runtime::Field> fields;
  fields.push_back(MakeField("online", true));
  // The online state is written before the reply is built, so a terminal gets its confirmation
  // only after the write succeeded.
  auto status = co_await AsyncWritePoints(
      app_, st.ctx, MakePoint(d.DeviceConfig.Settings.Model, d.Id, fields), use_awaitable);
  if (!status) {
    st.log.ErrorContext(logging::NewErrorContext(common::Context(), status.error()),
                        "存设备在线状态: 表={},设备={}. 存在线状态失败", session.Table, session.MobileNumber);
    app_.LogError(session.Table, session.MobileNumber, fmt::format("存在线状态:{}", status.error().text()));
    co_return "失败";
  }

  const std::string& who = session.MobileNumber;
  auto reply = BuildGeneralReply(*deps_.sessions, st.sessionID, msg, session);
  // The stage tells how far building got; only kDone leaves a frame to send, and the other stages
  // differ just in the logged text.
  switch (reply.stage) {
    case ReplyStage::kBody:
      st.log.Errorf("终端{}生成鉴权的平台通用应答失败:{}", who, reply.error.text());
      co_return "失败";
    case ReplyStage::kHeader:
      st.log.Errorf("终端{}生成鉴权成功消息头失败:{}", who, reply.error.text());
      co_return "失败";
    case ReplyStage::kComplete:
      st.log.Errorf("发往终端{}的鉴权成功消息转换失败:{}", who, reply.error.text());
      co_return "失败";
    case ReplyStage::kDone:
      break;
  }
  st.log.Debugf("鉴权应答Hex:{}", common::HexEncode(reply.frame));
  auto ec = co_await WriteFrame(*st.conn, std::move(reply.frame));
  if (ec) {
    st.log.Errorf("终端{}鉴权成功消息发送失败:{}", who, NetErrorText(ec));
    co_return "失败";
  }
  st.log.Debugf("向终端{}鉴权成功消息发送成功", who);
  co_return "成功";
}

// Undoes a registration in a fixed order: table, mappings, reply frame, session, send. Each step
// runs only if those before it succeeded.
asio::awaitable<std::string> MessageHandler::HandleLogout(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, false);
  if (!session) co_return "失败";
  frame.analysis = {{"dataString", ""}};
  auto& tables = *deps_.tables;
  auto device = tables.MobileDeviceMapping()->Load(session->MobileNumber);
  if (!device) {
    st.log.Errorf("缓存中获取终端{}失败", session->MobileNumber);
    co_return "失败";
  }
  const models::Device& vehicle = **device;
  runtime::TableFields fields{
      {"device.settings.authCode", ""},
      {"device.settings.terminalid", ""},
      {"device.settings.mobileNumber", ""},
      {"device.settings.registeredVehicle", false},
  };
  // The table goes first, so if this write fails the mappings still show the terminal as
  // registered and it can log out again.
  auto status = co_await AsyncUpdateTableData(app_, common::Context(), vehicle.DeviceConfig.Settings.Model,
                                              vehicle.Id, std::move(fields), use_awaitable);
  if (!status) {
    st.log.Errorf("车辆{}注册状态注销失败:{}", vehicle.Id, status.error().text());
    co_return "失败";
  }
  // As in HandleRegister, a changed copy replaces the shared record. The reference vehicle still
  // points to the old one, held by device, so its Id remains usable in the logs below.
  auto cleared = std::make_shared<models::Device>(vehicle);
  auto& cs = cleared->DeviceConfig.Settings;
  cs.AuthCode.clear();
  cs.TerminalID.clear();
  cs.MobileNumber.clear();
  cs.RegisteredVehicle = false;
  DevicePtr stored = cleared;
  tables.UidDeviceMapping()->Store(vehicle.Id, stored);
  // The phone stays mapped, now to a record without a code, so a later registration finds it and
  // may bind it to another vehicle. With its terminal id deleted, HandleAuth refuses the phone
  // until then.
  tables.MobileDeviceMapping()->Store(frame.msg.MobileNumber, stored);
  tables.UidTerminalIDMapping()->Delete(frame.msg.MobileNumber);

  // The reply is built while the session is still in the store, because the builder is given both
  // the store and the session id.
  auto reply = BuildGeneralReply(*deps_.sessions, st.sessionID, frame.msg, *session);
  switch (reply.stage) {
    case ReplyStage::kBody:
      st.log.Errorf("给终端{}生成终端注销的平台通用应答失败:{}", vehicle.Id, reply.error.text());
      co_return "失败";
    case ReplyStage::kHeader:
      st.log.Errorf("给终端{}生成终端注销的消息头失败:{}", vehicle.Id, reply.error.text());
      co_return "失败";
    case ReplyStage::kComplete:
      st.log.Errorf("发往终端{}的终端注销消息转换失败:{}", vehicle.Id, reply.error.text());
      co_return "失败";
    case ReplyStage::kDone:
      break;
  }
  auto removed = deps_.sessions->RemoveBySessionID(st.sessionID);
  if (!removed) {
    st.log.Errorf("为终端{}移除session失败:{}", session->MobileNumber, removed.error().text());
    co_return "失败";
  }
  // The send goes through st.conn and not through the session, so it works after the session has
  // been removed.
  auto ec = co_await WriteFrame(*st.conn, std::move(reply.frame));
  if (ec) {
    st.log.Errorf("向终端{}发送终端注销的平台通用应答失败:{}", session->MobileNumber, NetErrorText(ec));
    co_return "失败";
  }
  st.log.Debugf("向终端{}发送终端注销的平台通用应答成功", session->MobileNumber);
  co_return "成功";
}

}  // namespace terminal
