// Location reports (0x0200) and location query replies (0x0201): published,
// recorded on the vehicle, then answered.

#include <fmt/format.h>

#include "flow.h"
#include "jt808/location.h"
#include "jt808/location_json.h"
#include "jt808/location_time.h"
#include "jt808/message_ids.h"
#include "terminal/platform_calls.h"

namespace terminal {

using asio::use_awaitable;

std::vector<runtime::Field> PositionFields(const jt808::TerminalPos& pos, bool withRespSerial) {
  std::vector<runtime::Field> f;
  f.reserve(36);
  f.push_back(MakeField("warningMark", pos.WarningMark));
  f.push_back(MakeField("status", pos.Status));
  f.push_back(MakeField("latitude", pos.Latitude));
  f.push_back(MakeField("longitude", pos.Longitude));
  f.push_back(MakeField("altitude", pos.Altitude));
  f.push_back(MakeField("speed", pos.Speed));
  f.push_back(MakeField("direction", pos.Direction));
  f.push_back(MakeField("mileage", pos.Mileage));
  f.push_back(MakeField("oilCapacity", pos.OilCapacity));
  f.push_back(MakeField("dateTime", pos.Time.UnixSeconds));
  f.push_back(MakeField("lineCode", pos.LineCode));
  f.push_back(MakeField("serviceType", pos.ServiceType));
  const auto& w = pos.WarningMarkDetail;
  f.push_back(MakeField("emergency", w.Emergency));
  f.push_back(MakeField("overSpeed", w.OverSpeed));
  f.push_back(MakeField("fatigueDriving", w.FatigueDriving));
  f.push_back(MakeField("preWarning", w.PreWarning));
  f.push_back(MakeField("GNSSFault", w.GNSSFault));
  f.push_back(MakeField("GNSSAntennaConn", w.GNSSAntennaConn));
  f.push_back(MakeField("GNSSAntennaShortCircuit", w.GNSSAntennaShortCircuit));
  f.push_back(MakeField("terminalLowPower", w.TerminalLowPower));
  f.push_back(MakeField("terminalOffPower", w.TerminalOffPower));
  f.push_back(MakeField("terminalLCDFault", w.TerminalLCDFault));
  f.push_back(MakeField("TTSFault", w.TTSFault));
  f.push_back(MakeField("cameraFault", w.CameraFault));
  f.push_back(MakeField("dailyOverDriveTime", w.DailyOverDriveTime));
  f.push_back(MakeField("overTimeParking", w.OverTimeParking));
  f.push_back(MakeField("inOutArea", w.InOutArea));
  f.push_back(MakeField("inOutLine", w.InOutLine));
  f.push_back(MakeField("lineDriveTime", w.LineDriveTime));
  f.push_back(MakeField("lineOffsetPreWarning", w.LineOffsetPreWarning));
  f.push_back(MakeField("VSSFault", w.VSSFault));
  f.push_back(MakeField("fuelGaugeFault", w.FuelGaugeFault));
  f.push_back(MakeField("stolen", w.Stolen));
  f.push_back(MakeField("illegalIgnition", w.IllegalIgnition));
  f.push_back(MakeField("illegalDisplacement", w.IllegalDisplacement));
  if (withRespSerial) f.push_back(MakeField("respSerialNumber", pos.RespSerialNumber));
  return f;
}

namespace {

bool IsActiveSafety(std::int64_t id) { return id >= 0x64 && id <= 0x67; }

std::string ItemsText(const jt808::TerminalPos& pos) {
  common::JsonWriter w;
  w.BeginArray();
  for (const auto& item : pos.PositionAttributes) jt808::WriteJson(w, item);
  w.EndArray();
  return w.Take();
}

const ReplyTexts kLocationReplyTexts{
    "为终端{}生成位置信息上报的平台通用应答失败:{}",
    "为终端{}生成位置信息上报消息头失败:{}",
    "向终端{}发送位置信息上报平台通用应答失败:{}",
    "向终端{}发送位置信息上报平台通用应答成功",
};

}  // namespace

asio::awaitable<Outcome> MessageHandler::HandleLocation(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, false);
  if (!session) co_return Outcome::Failed();
  const bool reply = frame.msg.Type == jt808::GET_POSINFORESP;
  const std::string& phone = frame.msg.MobileNumber;
  if (st.log.Enabled(logging::Severity::kDebug)) {
    st.log.Debugf("位置read 第 {} 个字节数组:{}", frame.index, frame.Hex());
  }
  auto decoded = reply ? jt808::HandleUploadPosGJResp(frame.msg) : jt808::HandleUploadPosGJ(frame.msg);
  if (!decoded) {
    if (reply) {
      st.log.Errorf("为终端{}解析位置信息响应汇报失败:{}", phone, decoded.error().text());
    } else {
      st.log.Errorf("为终端{}解析位置信息汇报失败:{}", phone, decoded.error().text());
    }
    co_return Outcome::Failed();
  }
  const jt808::TerminalPos& pos = *decoded;
  if (reply)
    st.waiters->Complete(jt808::GET_POSINFO, pos.RespSerialNumber, FieldsJson(PositionFields(pos, true)));
  if (st.log.Enabled(logging::Severity::kDebug))
    st.log.Debugf("terminalPos PositionAttributes:{}", ItemsText(pos));

  auto vehicle = deps_.tables->UidDeviceMapping()->Load(session->LicensePlate);
  if (!vehicle) {
    st.log.Errorf("缓存中获取车辆{}失败", session->LicensePlate);
    co_return Outcome::Failed();
  }
  const models::Device& d = **vehicle;
  if (!co_await Publish(st, MakePoint(d.DeviceConfig.Settings.Model, d.Id, PositionFields(pos, reply)),
                        PointKind::kData, session->Table, session->MobileNumber)) {
    co_return Outcome::Failed();
  }
  if (st.log.Enabled(logging::Severity::kDebug)) {
    for (const auto& item : pos.PositionAttributes) {
      if (!IsActiveSafety(item.ID)) continue;
      common::JsonWriter w;
      jt808::WriteJson(w, item);
      st.log.Debugf("终端{}主动安全信息产生:{}", phone, w.str());
    }
  }
  runtime::TableFields record{
      {"device.settings.statusDetail",
       nlohmann::json::parse(jt808::ToJson(pos.StatusDetail), nullptr, false)},
      {"device.settings.dateTime", jt808::FormatRfc3339(pos.Time)},
  };
  auto updated =
      co_await AsyncUpdateTableData(app_, common::Context().WithTimeout(deps_.platformTimeout),
                                    d.DeviceConfig.Settings.Model, d.Id, std::move(record), use_awaitable);
  if (!updated) {
    st.log.Errorf("修改终端{}对应车辆的状态信息失败:{}", session->MobileNumber, updated.error().text());
    co_return Outcome::Failed();
  }
  auto answer = GeneralReply(st, frame.msg, nullptr, kLocationReplyTexts, phone);
  if (!answer) co_return Outcome::Failed();
  co_return Outcome::Answer(std::move(*answer), kLocationReplyTexts, phone);
}

}  // namespace terminal
