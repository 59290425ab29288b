// Terminal registration (0x0100): the terminal names its vehicle by plate and
// gets the vehicle's authentication code, or the reason it was refused.

#include <fmt/format.h>

#include <chrono>

#include "flow.h"
#include "jt808/frame.h"
#include "jt808/message_ids.h"
#include "jt808/terminal_register.h"
#include "terminal/ids.h"
#include "terminal/platform_calls.h"

namespace terminal {

namespace {

std::int64_t NowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The three failure texts are the same for every result; only the success text differs. `sent`
// takes two values, the terminal and the reply bytes.
ReplyTexts RegisterTexts(const char* sent) {
  return ReplyTexts{"给终端{}生成终端注册应答失败:{}", "给终端{}生成消息头失败:{}",
                    "给终端{}发送终端注册应答失败:{}", sent};
}

// The texts are built once and live until the program ends, so the returned reference stays valid
// after the flow has finished. A result without its own case, 0 included, gets the plain success
// text.
const ReplyTexts& RegisterReplyTexts(std::uint8_t result) {
  static const ReplyTexts ok = RegisterTexts("给终端{}发送终端注册应答成功,响应字节:{}");
  static const ReplyTexts vehicleTaken =
      RegisterTexts("给终端{}发送终端注册应答成功(车辆已经注册),响应字节:{}");
  static const ReplyTexts noVehicle = RegisterTexts("给终端{}发送终端注册应答成功(车辆未找到),响应字节:{}");
  static const ReplyTexts terminalTaken =
      RegisterTexts("给终端{}发送终端注册应答成功(终端已经注册),响应字节:{}");
  static const ReplyTexts noTerminal = RegisterTexts("给终端{}发送终端注册应答成功(终端未找到),响应字节:{}");
  switch (result) {
    case jt808::AlreadyRegisteredVehicle:
      return vehicleTaken;
    case jt808::NotFoundVehicle:
      return noVehicle;
    case jt808::AlreadyRegisteredTerminal:
      return terminalTaken;
    case jt808::NotFoundTerminal:
      return noTerminal;
    default:
      return ok;
  }
}

// Meant for nonzero results only: the default stands for NotFoundTerminal, so a 0 would count as a
// missing terminal. HandleRegister checks before it calls.
metrics::Refusal RefusalOf(std::uint8_t result) {
  switch (result) {
    case jt808::AlreadyRegisteredVehicle:
      return metrics::Refusal::kVehicleRegistered;
    case jt808::NotFoundVehicle:
      return metrics::Refusal::kVehicleNotFound;
    case jt808::AlreadyRegisteredTerminal:
      return metrics::Refusal::kTerminalRegistered;
    default:
      return metrics::Refusal::kTerminalNotFound;
  }
}

// What the device tables say about a registration.
struct Decision {
  std::uint8_t result = 0;
  bool first = false;    // a first registration: the tables and the platform record change
  std::string authCode;  // the code to answer with when the result is 0
};

// The tests run in order and the first that fails decides: known phone number, known plate, same
// vehicle behind both, same terminal unit. Refusals leave the tables alone; only a first
// registration writes them and sets `reg.Table`. `fresh` stays in `authCode` even on a refusal, so
// a caller must look at `result` before using it.
Decision Decide(DeviceTables& tables, const std::string& phone, jt808::TerminalRegister& reg,
                std::string fresh, logging::Logger& log) {
  Decision d;
  d.authCode = std::move(fresh);
  const std::string& plate = reg.LicensePlate;
  auto byMobile = tables.MobileDeviceMapping()->Load(phone);
  if (!byMobile) {
    d.result = jt808::NotFoundTerminal;
    return d;
  }
  DevicePtr terminalDevice = *byMobile;
  DevicePtr vehicle = tables.UidDeviceMapping()->Load(plate).value_or(nullptr);
  if (!vehicle) {
    log.Errorf("缓存中获取的车辆{}未找到", plate);
    d.result = jt808::NotFoundVehicle;
    return d;
  }
  const auto& ts = terminalDevice->DeviceConfig.Settings;
  const auto& vs = vehicle->DeviceConfig.Settings;
  if (terminalDevice->Id != plate) {
    // The phone number and the plate name different vehicles. Anyone can
    // learn a phone number and a plate: answering with a code here would let
    // a terminal take over another vehicle's records.
    if (!ts.AuthCode.empty()) {
      d.result = jt808::AlreadyRegisteredTerminal;  // it must log out first
    } else if (!vs.AuthCode.empty()) {
      d.result = jt808::AlreadyRegisteredVehicle;  // its code is not handed over
    } else {
      log.Errorf("终端{}注册的车辆{}不是为它配置的车辆{}", phone, plate, terminalDevice->Id);
      d.result = jt808::NotFoundVehicle;
    }
    return d;
  }
  // With no terminal ID on record the check is skipped, and a first registration then stores the
  // ID the terminal sent.
  if (!ts.TerminalID.empty() && WithoutNul(ts.TerminalID) != WithoutNul(reg.TerminalID)) {
    // The vehicle belongs to another terminal unit (the SIM card moved). The
    // 2013 body pads the identifier with NUL bytes; they do not count.
    log.Errorf("终端{}注册的终端ID{}与车辆{}配置的终端ID{}不符", phone, reg.TerminalID, plate, ts.TerminalID);
    d.result = jt808::NotFoundTerminal;
    return d;
  }
  if (!ts.AuthCode.empty()) {
    // The fresh code is dropped and the one on record repeated, with the tables unchanged. The
    // vehicle's entry wins over the terminal's if both have one.
    d.authCode = vs.AuthCode.empty() ? ts.AuthCode : vs.AuthCode;  // repeated registration
  } else {
    d.first = true;
    reg.Table = vs.Model;
    // Changed on a copy: other flows may hold the old record across a co_await and must not see it
    // change under them.
    auto changed = std::make_shared<models::Device>(*vehicle);
    auto& cs = changed->DeviceConfig.Settings;
    cs.TerminalID = reg.TerminalID;
    cs.AuthCode = d.authCode;
    cs.RegisteredVehicle = true;
    cs.MobileNumber = phone;
    DevicePtr stored = changed;
    // The same record goes into all three device tables, so lookups by phone number and by plate
    // agree. `terminalDevice->Id` equals the plate here, as a mismatch returned above.
    tables.IDDeviceMapping()->Store(terminalDevice->Id, stored);
    tables.MobileDeviceMapping()->Store(phone, stored);
    tables.UidDeviceMapping()->Store(plate, stored);
    tables.UidTerminalIDMapping()->Store(phone, reg.TerminalID);
  }
  return d;
}

}  // namespace

// Decides from the tables, updates the platform on a first registration, encodes the reply and
// last stores an unauthenticated session.
asio::awaitable<Outcome> MessageHandler::HandleRegister(ConnState& st, Frame& frame) {
  const jt808::Message& msg = frame.msg;
  const std::string& phone = msg.MobileNumber;
  if (st.log.Enabled(logging::Severity::kDebug)) st.log.Debugf("注册Hex:{}", frame.Hex());
  auto decoded = jt808::HandleTerminalRegister(msg);
  if (!decoded) {
    st.log.Errorf("给终端{}解析终端注册内容失败:{}", phone, decoded.error().text());
    co_return Outcome::Failed();
  }
  jt808::TerminalRegister reg = std::move(*decoded);
  // The analysis map is shown only in the summary line.
  if (st.log.Enabled(logging::Severity::kInfo)) {
    auto analysis = jt808::GenerateDataMapForAnalyze(frame.Hex(), reg.LicensePlate, reg);
    if (!analysis) {
      st.log.Errorf("终端{}的生成数据分析map失败:{}", phone, analysis.error().text());
      co_return Outcome::Failed();
    }
    frame.analysis = std::move(*analysis);
  }
  st.log.Debugf("terminalLicensePlate:{}", reg.LicensePlate);
  // Eight random bytes as 16 hex digits, made before the tables are consulted although only a
  // first registration uses them.
  auto fresh = NewAuthCode();
  if (!fresh) {
    st.log.Errorf("终端{}生成随机授权码失败:{}", phone, fresh.error().text());
    co_return Outcome::Failed();
  }
  Decision d = Decide(*deps_.tables, phone, reg, std::move(*fresh), st.log);
  // A refusal does not end the flow: it is logged and still answered, with its result code and no
  // authentication code.
  if (d.result != 0) LogRefusal(st.log, "注册", phone, reg.LicensePlate, RefusalOf(d.result));

  if (d.first) {
    runtime::TableFields fields{
        {"device.settings.authCode", d.authCode},
        {"device.settings.terminalid", reg.TerminalID},
        {"device.settings.mobileNumber", phone},
        {"device.settings.registeredVehicle", true},
    };
    auto status =
        co_await AsyncUpdateTableData(app_, common::Context().WithTimeout(deps_.platformTimeout), reg.Table,
                                      reg.LicensePlate, std::move(fields), asio::use_awaitable);
    if (!status) {
      st.log.Errorf("终端{}的车辆注册状态修改为已注册时失败:{}", phone, status.error().text());
      co_return Outcome::Failed();
    }
  }

  const ReplyTexts& texts = RegisterReplyTexts(d.result);
  // On a refusal `d.authCode` still holds the fresh code, which must not reach the terminal.
  const std::string replyCode = d.result == 0 ? d.authCode : std::string();
  auto body = jt808::HandleTerminalRegisterResp(msg, d.result, replyCode);
  if (!body) {
    // The text is chosen at run time, so fmt::runtime has to replace the compile-time format
    // check.
    st.log.Errorf(fmt::runtime(texts.body), phone, body.error().text());
    co_return Outcome::Failed();
  }
  // Not authenticated yet: the reply carries serial number 0.
  auto reply = jt808::EncodeFrame(jt808::ReplyHead(msg, jt808::TERMINAL_REGISTERRESP, 0), *body);
  if (!reply) {
    st.log.Errorf(fmt::runtime(texts.header), phone, reply.error().text());
    co_return Outcome::Failed();
  }

  // Reached only once the reply is encoded, so a reply that cannot be built stores no session. A
  // refused terminal gets none here either.
  if (d.result == 0) {
    Session s;
    s.ID = st.sessionID;
    s.TerminalId = reg.TerminalID;
    s.MobileNumber = phone;
    s.LicensePlate = reg.LicensePlate;
    s.Conn = st.conn;
    s.Waiters = st.waiters;
    s.IsAuthenticated = false;
    // The registration reply uses serial number 0, so counting goes on from 1.
    s.CurrentFlowId = 1;
    s.LastCommunicateTimeStamp = NowUnixSeconds();
    s.Table = reg.Table;
    s.VersionFlag = msg.VersionFlag;
    s.ProtocolVersion = msg.ProtocolVersion;
    deps_.sessions->Put(st.sessionID, s);
  }
  Outcome out = Outcome::Answer(std::move(*reply), texts, phone);
  if (st.log.Enabled(logging::Severity::kDebug)) {
    st.log.Debugf("terminalRegister:{}", reg);
    // `reply` was moved into `out`, so the bytes are read from there. On success they contain the
    // authentication code, hence the masks; both work on copies, and the frame to send stays
    // intact.
    st.log.Debugf("注册应答Hex:{}", MaskSecretInHex(common::HexEncode(*out.reply), replyCode));
    out.detail = FormatBytes(MaskSecretInBytes(*out.reply, replyCode));
  }
  co_return out;
}

}  // namespace terminal
