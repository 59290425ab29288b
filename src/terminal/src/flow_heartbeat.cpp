// Heartbeats (0x0002): answered with the platform general reply.

#include "flow.h"

namespace terminal {

// Positional: body failure, header failure, send failure, success. The failure texts take the
// terminal and the error, the success text only the terminal.
const ReplyTexts kHeartbeatReplyTexts{
    "给终端{}生成心跳的平台通用应答失败:{}",
    "给终端{}生成心跳响应的消息头失败:{}",
    "向终端{}发送心跳的平台通用应答失败:{}",
    "向终端{}发送心跳的平台通用应答成功",
};

asio::awaitable<Outcome> MessageHandler::HandleHeartbeat(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, true);
  if (!session) co_return Outcome::Failed();
  auto reply = GeneralReply(st, frame.msg, nullptr, kHeartbeatReplyTexts, session->MobileNumber);
  if (!reply) co_return Outcome::Failed();
  // The reply is sent after this flow returns, so the outcome carries the texts.
  co_return Outcome::Answer(std::move(*reply), kHeartbeatReplyTexts, session->MobileNumber);
}

}  // namespace terminal
