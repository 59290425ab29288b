// Batch location uploads (0x0704): the positions a terminal kept while it
// could not report, each published as a point of its own at its own time
// before the batch is acknowledged (an acknowledged batch is never sent again).

#include "flow.h"

namespace terminal {

asio::awaitable<Outcome> MessageHandler::HandleBatchLocation(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, true);
  if (!session) co_return Outcome::Failed();
  const std::string& phone = frame.msg.MobileNumber;
  const common::Bytes& body = frame.msg.MessageBody;
  // Item count WORD, type BYTE, then per item a length WORD and a location body.
  if (body.size() < 3) {
    st.log.Errorf("为终端{}解析定位数据批量上传失败:消息体长度({})不足3字节", phone, body.size());
  } else {
    const std::size_t count = (static_cast<std::size_t>(body[0]) << 8) | body[1];
    DevicePtr vehicle = deps_.tables->UidDeviceMapping()->Load(session->LicensePlate).value_or(nullptr);
    if (!vehicle) {
      st.log.Errorf("缓存中获取车辆{}失败", session->LicensePlate);
      co_return Outcome::Failed();
    }
    const models::Device& d = *vehicle;
    std::size_t offset = 3;
    for (std::size_t i = 0; i < count; ++i) {
      if (offset + 2 > body.size()) {
        st.log.Errorf("为终端{}解析定位数据批量上传第{}项失败:{}", phone, i, "unexpected EOF");
        break;
      }
      const std::size_t len = (static_cast<std::size_t>(body[offset]) << 8) | body[offset + 1];
      offset += 2;
      if (offset + len > body.size()) {
        st.log.Errorf("为终端{}解析定位数据批量上传第{}项失败:{}", phone, i, "unexpected EOF");
        break;
      }
      auto pos = jt808::DecodeUploadPosBody(std::span<const std::uint8_t>(body).subspan(offset, len));
      offset += len;
      if (!pos) {
        st.log.Errorf("为终端{}解析定位数据批量上传第{}项失败:{}", phone, i, pos.error().text());
        continue;
      }
      // Not acknowledged when a point fails: the terminal keeps the batch and sends it again.
      if (!co_await Publish(st,
                            MakePoint(d.DeviceConfig.Settings.Model, d.Id, PositionFields(*pos, false),
                                      pos->Time.UnixMilli()),
                            PointKind::kData, session->Table, session->MobileNumber)) {
        co_return Outcome::Failed();
      }
    }
  }
  auto reply = GeneralReply(st, frame.msg, nullptr, kHeartbeatReplyTexts, session->MobileNumber);
  if (!reply) co_return Outcome::Failed();
  co_return Outcome::Answer(std::move(*reply), kHeartbeatReplyTexts, session->MobileNumber);
}

}  // namespace terminal
