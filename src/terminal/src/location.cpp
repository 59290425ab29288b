// Location reports, location query replies and batch location uploads.

#include "jt808/location.h"

#include <fmt/format.h>

#include "handler_internal.h"
#include "jt808/location_json.h"
#include "jt808/location_time.h"
#include "jt808/message_ids.h"
#include "terminal/platform_calls.h"

namespace terminal {

using asio::use_awaitable;

namespace {

// The data point fields of one position: 35, or 36 with the reply serial number.
std::vector<runtime::Field> PositionFields(const jt808::TerminalPos& pos, bool withRespSerial) {
  std::vector<runtime::Field> f;
  // Sized for the larger case, so the vector does not grow while it is filled.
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
  // Seconds here, whereas the batch path also passes the same time in milliseconds as the time of
  // the point.
  f.push_back(MakeField("dateTime", pos.Time.UnixSeconds));
  f.push_back(MakeField("lineCode", pos.LineCode));
  f.push_back(MakeField("serviceType", pos.ServiceType));
  // Each alarm also goes out as a field of its own, beside the combined warningMark above.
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

// Both ends are included, so 0x64, 0x65, 0x66 and 0x67 match. The result only decides which items
// get a debug line, not what is stored.
bool IsActiveSafety(std::int64_t id) { return id >= 0x64 && id <= 0x67; }

// Joins the position's additional items into one JSON array for logging. The caller checks the
// debug level first, so the text is not built when nobody reads it.
std::string ItemsText(const jt808::TerminalPos& pos) {
  common::JsonWriter w;
  w.BeginArray();
  for (const auto& item : pos.PositionAttributes) jt808::WriteJson(w, item);
  w.EndArray();
  return w.Take();
}

}  // namespace

// Serves both unsolicited reports and replies to a location query. The order is decode, write the
// point, update the device's table data, then answer; a failure at any step returns at once, so a
// terminal gets no acknowledgement for a position that was not stored.
asio::awaitable<std::string> MessageHandler::HandleLocation(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, false);
  if (!session) co_return "失败";
  // Selects the decoder, the wording of the decode error and whether respSerialNumber is
  // published.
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
    co_return "失败";
  }
  // Refers into decoded, which must stay in scope because pos is still read after the point write
  // suspends the coroutine.
  const jt808::TerminalPos& pos = *decoded;
  if (st.log.Enabled(logging::Severity::kDebug))
    st.log.Debugf("terminalPos PositionAttributes:{}", ItemsText(pos));
  auto fields = PositionFields(pos, reply);

  // The lookup key is the plate held in the session, not the phone number in the message.
  auto vehicle = deps_.tables->UidDeviceMapping()->Load(session->LicensePlate);
  if (!vehicle) {
    st.log.Errorf("缓存中获取车辆{}失败", session->LicensePlate);
    co_return "失败";
  }
  // d refers into what vehicle holds, so vehicle has to stay in scope across both awaits below.
  const models::Device& d = **vehicle;
  // No time is given to MakePoint here, unlike in the batch path; the terminal's own time travels
  // in the dateTime field. The fields are moved away and cannot be used afterwards.
  auto status = co_await AsyncWritePoints(
      app_, st.ctx, MakePoint(d.DeviceConfig.Settings.Model, d.Id, std::move(fields)), use_awaitable);
  if (!status) {
    st.log.ErrorContext(logging::NewErrorContext(common::Context(), status.error()),
                        "存设备数据点: 表={},设备={}. 存数据点失败", session->Table, session->MobileNumber);
    app_.LogError(session->Table, session->MobileNumber, fmt::format("存数据点:{}", status.error().text()));
    co_return "失败";
  }
  // Diagnostic only: these items are logged one by one and do not affect the stored point or the
  // reply.
  if (st.log.Enabled(logging::Severity::kDebug)) {
    for (const auto& item : pos.PositionAttributes) {
      if (!IsActiveSafety(item.ID)) continue;
      common::JsonWriter w;
      jt808::WriteJson(w, item);
      st.log.Debugf("终端{}主动安全信息产生:{}", phone, w.str());
    }
  }
  // The false argument turns off parse exceptions, so malformed status text gives a discarded JSON
  // value instead of throwing out of the coroutine.
  runtime::TableFields record{
      {"device.settings.statusDetail",
       nlohmann::json::parse(jt808::ToJson(pos.StatusDetail), nullptr, false)},
      {"device.settings.dateTime", jt808::FormatRfc3339(pos.Time)},
  };
  // The point is already written by now. A failure here leaves it in place and the report
  // unanswered, so a repeat of the report would write a second point.
  auto updated = co_await AsyncUpdateTableData(app_, common::Context(), d.DeviceConfig.Settings.Model, d.Id,
                                               std::move(record), use_awaitable);
  if (!updated) {
    st.log.Errorf("修改终端{}对应车辆的状态信息失败:{}", session->MobileNumber, updated.error().text());
    co_return "失败";
  }

  // The stage tells how far building the reply got. The frame is used only after kDone; each other
  // stage logs its own error and returns.
  auto built = BuildGeneralReply(*deps_.sessions, st.sessionID, frame.msg, *session);
  switch (built.stage) {
    case ReplyStage::kBody:
      st.log.Errorf("为终端{}生成位置信息上报的平台通用应答失败:{}", phone, built.error.text());
      co_return "失败";
    case ReplyStage::kHeader:
      st.log.Errorf("为终端{}生成位置信息上报消息头失败:{}", phone, built.error.text());
      co_return "失败";
    case ReplyStage::kComplete:
      st.log.Errorf("发往终端{}的位置信息上报消息转换失败:{}", phone, built.error.text());
      co_return "失败";
    case ReplyStage::kDone:
      break;
  }
  // A true error code means the write failed. The result is then a failure although the position
  // and the table data are already updated.
  auto ec = co_await WriteFrame(*st.conn, std::move(built.frame));
  if (ec) {
    st.log.Errorf("向终端{}发送位置信息上报平台通用应答失败:{}", phone, NetErrorText(ec));
    co_return "失败";
  }
  st.log.Debugf("向终端{}发送位置信息上报平台通用应答成功", phone);
  co_return "成功";
}

// A batch of positions the terminal kept while it could not report (item
// count WORD, type BYTE, then per item a length WORD and a location body).
// Each position is published as a point of its own, at its own time, before
// the batch is acknowledged: an acknowledged batch is never sent again.
asio::awaitable<std::string> MessageHandler::HandleBatchLocation(ConnState& st, Frame& frame) {
  // The true flag only changes the log wording for a terminal without a session; an authenticated
  // session is required either way.
  auto session = CheckSession(st, frame.msg, true);
  if (!session) co_return "失败";
  const std::string& phone = frame.msg.MobileNumber;
  // A reference into the frame, read again after each await, so the message body must not be moved
  // or changed while the loop runs.
  const common::Bytes& body = frame.msg.MessageBody;
  // Three bytes hold the count and the type. A shorter body is logged, skips the loop and still
  // reaches the reply at the end.
  if (body.size() < 3) {
    st.log.Errorf("为终端{}解析定位数据批量上传失败:消息体长度({})不足3字节", phone, body.size());
  } else {
    // High byte first: 0x01 0x02 gives 258 items. The count is only an upper limit, as the loop
    // also stops when the body runs out.
    const std::size_t count = (static_cast<std::size_t>(body[0]) << 8) | body[1];
    // A missing entry becomes null, so the single test below covers both an absent vehicle and an
    // empty pointer.
    DevicePtr vehicle = deps_.tables->UidDeviceMapping()->Load(session->LicensePlate).value_or(nullptr);
    if (!vehicle) {
      st.log.Errorf("缓存中获取车辆{}失败", session->LicensePlate);
      co_return "失败";
    }
    const models::Device& d = *vehicle;
    // Starts behind the count and the type byte; the type is not examined.
    std::size_t offset = 3;
    for (std::size_t i = 0; i < count; ++i) {
      // Both length bytes must be present before they are read: at offset 9 in a body of 10 bytes,
      // 11 > 10 ends the loop. Items handled earlier stay published, and the batch is still
      // answered.
      if (offset + 2 > body.size()) {
        st.log.Errorf("为终端{}解析定位数据批量上传第{}项失败:{}", phone, i, "unexpected EOF");
        break;
      }
      const std::size_t len = (static_cast<std::size_t>(body[offset]) << 8) | body[offset + 1];
      offset += 2;
      // With the first item's length at offset 3 and a value of 28, offset is now 5 and the body
      // needs at least 33 bytes. Without a valid length the next item cannot be located, hence
      // break and not continue.
      if (offset + len > body.size()) {
        st.log.Errorf("为终端{}解析定位数据批量上传第{}项失败:{}", phone, i, "unexpected EOF");
        break;
      }
      auto pos = jt808::DecodeUploadPosBody(std::span<const std::uint8_t>(body).subspan(offset, len));
      // Advanced before the decode result is checked, so that continue moves on to the next item
      // when this one is malformed.
      offset += len;
      if (!pos) {
        st.log.Errorf("为终端{}解析定位数据批量上传第{}项失败:{}", phone, i, pos.error().text());
        continue;
      }
      // Each write is awaited before the next item is decoded, so points go out in the order of
      // the batch. The false argument leaves out respSerialNumber.
      auto status = co_await AsyncWritePoints(
          app_, st.ctx,
          MakePoint(d.DeviceConfig.Settings.Model, d.Id, PositionFields(*pos, false), pos->Time.UnixMilli()),
          use_awaitable);
      if (!status) {
        // Not acknowledged: the terminal keeps the batch and sends it again.
        st.log.ErrorContext(logging::NewErrorContext(common::Context(), status.error()),
                            "存设备数据点: 表={},设备={}. 存数据点失败", session->Table,
                            session->MobileNumber);
        app_.LogError(session->Table, session->MobileNumber,
                      fmt::format("存数据点:{}", status.error().text()));
        // Items before this one are already written, so a resent batch writes them again.
        co_return "失败";
      }
    }
  }
  // The batch is answered through the heartbeat's reply path. This is reached even when items were
  // malformed or cut short; only a failed session check, vehicle lookup or point write returns
  // earlier.
  co_return co_await ReplyHeartbeat(st, frame, *session);
}

}  // namespace terminal
