// Batch location uploads (0x0704): the positions a terminal kept while it
// could not report, each published as a point of its own at its own time
// before the batch is acknowledged (an acknowledged batch is never sent again).

#include "flow.h"
#include "jt808/batch_location.h"

namespace terminal {

asio::awaitable<Outcome> MessageHandler::HandleBatchLocation(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, true);
  if (!session) co_return Outcome::Failed();
  const std::string& phone = frame.msg.MobileNumber;
  const common::Bytes& body = frame.msg.MessageBody;
  auto batch = jt808::BatchLocationReader::Open(body);
  if (!batch) {
    st.log.Errorf("为终端{}解析定位数据批量上传失败:消息体长度({})不足3字节", phone, body.size());
  } else {
    DevicePtr vehicle = deps_.tables->UidDeviceMapping()->Load(session->LicensePlate).value_or(nullptr);
    if (!vehicle) {
      st.log.Errorf("缓存中获取车辆{}失败", session->LicensePlate);
      co_return Outcome::Failed();
    }
    const models::Device& d = *vehicle;
    std::span<const std::uint8_t> item;
    while (batch->Next(item)) {
      const std::size_t i = batch->Index() - 1;
      auto pos = jt808::DecodeUploadPosBody(item);
      if (!pos) {
        // Resending cannot mend a position that does not decode: it is skipped.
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
    if (batch->Truncated()) {
      st.log.Errorf("为终端{}解析定位数据批量上传第{}项失败:{}", phone, batch->Index(), "unexpected EOF");
    }
  }
  auto reply = GeneralReply(st, frame.msg, nullptr, kHeartbeatReplyTexts, session->MobileNumber);
  if (!reply) co_return Outcome::Failed();
  co_return Outcome::Answer(std::move(*reply), kHeartbeatReplyTexts, session->MobileNumber);
}

}  // namespace terminal
