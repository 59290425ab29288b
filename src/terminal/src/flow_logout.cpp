// Terminal logout (0x0003): the vehicle's registration is cleared on the
// platform and in the tables, and the session ends; the connection stays.

#include "flow.h"
#include "terminal/platform_calls.h"

namespace terminal {

namespace {

const ReplyTexts kLogoutReplyTexts{
    "给终端{}生成终端注销的平台通用应答失败:{}",
    "给终端{}生成终端注销的消息头失败:{}",
    "向终端{}发送终端注销的平台通用应答失败:{}",
    "向终端{}发送终端注销的平台通用应答成功",
};

}  // namespace

asio::awaitable<Outcome> MessageHandler::HandleLogout(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, false);
  if (!session) co_return Outcome::Failed();
  frame.analysis = {{"dataString", ""}};
  auto& tables = *deps_.tables;
  auto device = tables.MobileDeviceMapping()->Load(session->MobileNumber);
  if (!device) {
    st.log.Errorf("缓存中获取终端{}失败", session->MobileNumber);
    co_return Outcome::Failed();
  }
  const models::Device& vehicle = **device;
  runtime::TableFields fields{
      {"device.settings.authCode", ""},
      {"device.settings.terminalid", ""},
      {"device.settings.mobileNumber", ""},
      {"device.settings.registeredVehicle", false},
  };
  auto status = co_await AsyncUpdateTableData(app_, common::Context().WithTimeout(deps_.platformTimeout),
                                              vehicle.DeviceConfig.Settings.Model, vehicle.Id,
                                              std::move(fields), asio::use_awaitable);
  if (!status) {
    st.log.Errorf("车辆{}注册状态注销失败:{}", vehicle.Id, status.error().text());
    co_return Outcome::Failed();
  }
  auto cleared = std::make_shared<models::Device>(vehicle);
  auto& cs = cleared->DeviceConfig.Settings;
  cs.AuthCode.clear();
  cs.TerminalID.clear();
  cs.MobileNumber.clear();
  cs.RegisteredVehicle = false;
  DevicePtr stored = cleared;
  // The session's own terminal, never the one the header names: a terminal
  // cannot log another vehicle out.
  tables.UidDeviceMapping()->Store(vehicle.Id, stored);
  tables.MobileDeviceMapping()->Store(session->MobileNumber, stored);
  tables.UidTerminalIDMapping()->Delete(session->MobileNumber);

  auto reply = GeneralReply(st, frame.msg, nullptr, kLogoutReplyTexts, vehicle.Id);
  if (!reply) co_return Outcome::Failed();
  auto removed = deps_.sessions->RemoveBySessionID(st.sessionID);
  if (!removed) {
    st.log.Errorf("为终端{}移除session失败:{}", session->MobileNumber, removed.error().text());
    co_return Outcome::Failed();
  }
  // Logged out, still connected: the vehicle goes offline when the connection
  // ends, unless the terminal authenticates on it again.
  st.loggedOut = ConnState::LoggedOut{session->MobileNumber, session->LicensePlate, session->Table};
  co_return Outcome::Answer(std::move(*reply), kLogoutReplyTexts, session->MobileNumber);
}

}  // namespace terminal
