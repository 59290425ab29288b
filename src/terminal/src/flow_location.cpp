// Location reports (0x0200) and location query replies (0x0201): published,
// recorded on the vehicle, then answered.

#include <fmt/format.h>

#include "flow.h"
#include "jt808/location.h"
#include "jt808/location_json.h"
#include "jt808/location_time.h"
#include "jt808/message_ids.h"
#include "metrics/metrics.h"
#include "terminal/platform_calls.h"

namespace terminal {

using asio::use_awaitable;

namespace {

// The data point fields of a position, in order; the last only for query replies.
constexpr std::string_view kPositionFieldNames[] = {
    "warningMark",
    "status",
    "latitude",
    "longitude",
    "altitude",
    "speed",
    "direction",
    "mileage",
    "oilCapacity",
    "dateTime",
    "lineCode",
    "serviceType",
    "emergency",
    "overSpeed",
    "fatigueDriving",
    "preWarning",
    "GNSSFault",
    "GNSSAntennaConn",
    "GNSSAntennaShortCircuit",
    "terminalLowPower",
    "terminalOffPower",
    "terminalLCDFault",
    "TTSFault",
    "cameraFault",
    "dailyOverDriveTime",
    "overTimeParking",
    "inOutArea",
    "inOutLine",
    "lineDriveTime",
    "lineOffsetPreWarning",
    "VSSFault",
    "fuelGaugeFault",
    "stolen",
    "illegalIgnition",
    "illegalDisplacement",
    "respSerialNumber",
};

}  // namespace

// Fills `f` with 35 fields, or 36 with the response serial number, and rewrites only the values
// when the size already fits. Names are not checked then, so a vector passed in must be empty or
// come from an earlier call here.
void SetPositionFields(std::vector<runtime::Field>& f, const jt808::TerminalPos& pos, bool withRespSerial) {
  const std::size_t n = std::size(kPositionFieldNames) - (withRespSerial ? 0 : 1);
  // The size alone tells whether the names are in place. A vector last used for a report has 35
  // entries, so a query reply, needing 36, rebuilds it.
  if (f.size() != n) {
    f.clear();
    f.resize(n);
    for (std::size_t i = 0; i < n; ++i) f[i].Tag.ID = kPositionFieldNames[i];
  }
  std::size_t i = 0;
  // Values meet their names by position only: the calls below must keep the order of
  // kPositionFieldNames, and a new field needs an entry in both at the same place.
  auto set = [&](auto v) { f[i++].Value = v; };
  set(pos.WarningMark);
  set(pos.Status);
  set(pos.Latitude);
  set(pos.Longitude);
  set(pos.Altitude);
  set(pos.Speed);
  set(pos.Direction);
  set(pos.Mileage);
  set(pos.OilCapacity);
  set(pos.Time.UnixSeconds);
  set(pos.LineCode);
  set(pos.ServiceType);
  const auto& w = pos.WarningMarkDetail;
  set(w.Emergency);
  set(w.OverSpeed);
  set(w.FatigueDriving);
  set(w.PreWarning);
  set(w.GNSSFault);
  set(w.GNSSAntennaConn);
  set(w.GNSSAntennaShortCircuit);
  set(w.TerminalLowPower);
  set(w.TerminalOffPower);
  set(w.TerminalLCDFault);
  set(w.TTSFault);
  set(w.CameraFault);
  set(w.DailyOverDriveTime);
  set(w.OverTimeParking);
  set(w.InOutArea);
  set(w.InOutLine);
  set(w.LineDriveTime);
  set(w.LineOffsetPreWarning);
  set(w.VSSFault);
  set(w.FuelGaugeFault);
  set(w.Stolen);
  set(w.IllegalIgnition);
  set(w.IllegalDisplacement);
  // Index 35, which exists only when the vector was sized for it; hence the last place in the name
  // list.
  if (withRespSerial) set(pos.RespSerialNumber);
}

std::vector<runtime::Field> PositionFields(const jt808::TerminalPos& pos, bool withRespSerial) {
  std::vector<runtime::Field> f;
  SetPositionFields(f, pos, withRespSerial);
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

// Builds the record update as one flat JSON object whose keys are dotted paths.
std::string LocationRecordData(const jt808::TerminalPos& pos) {
  std::string out;
  out.reserve(512);
  common::JsonWriter w(std::move(out));
  w.BeginObject();
  // The status bits in the order of the status record, as every other
  // writer of the record gives them.
  w.Key("device.settings.statusDetail");
  jt808::WriteJson(w, pos.StatusDetail);
  // The formatter returns the length written, so the view needs no terminating NUL.
  char time[jt808::kRfc3339MaxSize];
  w.Key("device.settings.dateTime").String(std::string_view(time, jt808::FormatRfc3339To(time, pos.Time)));
  w.EndObject();
  return w.Take();
}

// Both message types take the same path: decode, publish the point and update the vehicle's
// record, and only then build the reply. A failure at one of these steps returns Failed without a
// reply.
asio::awaitable<Outcome> MessageHandler::HandleLocation(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, false);
  if (!session) co_return Outcome::Failed();
  const bool reply = frame.msg.Type == jt808::GET_POSINFORESP;
  // A reference into `frame`, still used after the platform call, so the frame must stay alive
  // until this coroutine ends.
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
  // A command waiting for this answer is completed first, matched by the serial number in the
  // reply, so it gets its position even if the vehicle lookup or the publish below fails.
  if (reply)
    st.waiters->Complete(jt808::GET_POSINFO, pos.RespSerialNumber, FieldsJson(PositionFields(pos, true)));
  if (st.log.Enabled(logging::Severity::kDebug))
    st.log.Debugf("terminalPos PositionAttributes:{}", ItemsText(pos));

  auto vehicle = deps_.tables->UidDeviceMapping()->Load(session->LicensePlate);
  if (!vehicle) {
    st.log.Errorf("缓存中获取车辆{}失败", session->LicensePlate);
    co_return Outcome::Failed();
  }
  // Stays valid across the co_await: `vehicle` keeps its shared pointer, and the registration and
  // logout flows store changed copies instead of editing the record.
  const models::Device& d = **vehicle;
  // The point is read only while the call starts (its document is built
  // before the publish is queued), so one per thread serves every report.
  thread_local runtime::Point point;
  point.Table.assign(d.DeviceConfig.Settings.Model);
  point.ID.assign(d.Id);
  SetPositionFields(point.Fields, pos, reply);
  // Other reports on this thread may refill `point` while this coroutine is suspended, so nothing
  // after the co_await may read it.
  auto outcome = co_await AsyncWritePointThenUpdate(
      app_, st.ctx, common::Context().WithTimeout(deps_.platformTimeout), point,
      d.DeviceConfig.Settings.Model, d.Id, LocationRecordData(pos), use_awaitable);
  // Counted before the result is checked, so failed publishes are measured too.
  metrics::PointDone(outcome.publishTook, static_cast<bool>(outcome.published));
  if (!outcome.published) {
    PointFailed(st, PointKind::kData, session->Table, session->MobileNumber, outcome.published.error());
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
  // The data point is already published at this stage; only the record update failed, and the flow
  // still ends without a reply.
  if (!outcome.updated) {
    st.log.Errorf("修改终端{}对应车辆的状态信息失败:{}", session->MobileNumber,
                  outcome.updated.error().text());
    co_return Outcome::Failed();
  }
  auto answer = GeneralReply(st, frame.msg, nullptr, kLocationReplyTexts, phone);
  if (!answer) co_return Outcome::Failed();
  co_return Outcome::Answer(std::move(*answer), kLocationReplyTexts, phone);
}

}  // namespace terminal
