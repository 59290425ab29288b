// The terminal's answers to platform commands: the general response (0x0001)
// and the parameter query response (0x0104).

#include "flow.h"
#include "jt808/common_response.h"
#include "jt808/message_ids.h"
#include "jt808/terminal_param.h"

namespace terminal {

namespace {

const ReplyTexts kParamReplyTexts{
    "为终端{}生成查询终端参数应答平台通用应答失败:{}",
    "为终端{}生成查询终端参数应答消息头失败:{}",
    "向终端{}发送查询终端参数应答平台通用应答失败:{}",
    "向终端{}发送查询终端参数应答平台通用应答成功",
};

}  // namespace

asio::awaitable<Outcome> MessageHandler::HandleTerminalCommonResp(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, false);
  if (!session) co_return Outcome::Failed();
  auto resp = jt808::HandleTerminalCommonResp(frame.msg);
  if (!resp) {
    st.log.Errorf("为终端{}解析终端通用应答信息失败:{}", frame.msg.MobileNumber, resp.error().text());
    co_return Outcome::Failed();
  }
  st.log.Debugf("terminalResp:{}", *resp);
  auto analysis = jt808::GenerateDataMapForAnalyze(frame.Hex(), session->LicensePlate, *resp);
  if (!analysis) {
    st.log.Errorf("终端{}的生成数据分析map失败:{}", frame.msg.MobileNumber, analysis.error().text());
    co_return Outcome::Failed();
  }
  frame.analysis = std::move(*analysis);
  switch (resp->Result) {
    case jt808::MSG_FAIL:
      co_return Outcome::Failed();
    case jt808::MSG_BADREQUEST:
      co_return Outcome::Text("消息有误");
    case jt808::MSG_NOTSUPPORT:
      co_return Outcome::Text("不支持");
    default:
      co_return Outcome::Done();
  }
}

asio::awaitable<Outcome> MessageHandler::HandleGetTerminalParamResp(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, false);
  if (!session) co_return Outcome::Failed();
  const std::string& phone = frame.msg.MobileNumber;
  auto resp = jt808::HandleGetTerminalParamResp(frame.msg);
  if (!resp) {
    st.log.Errorf("为终端{}解析查询终端参数应答失败:{}", phone, resp.error().text());
    co_return Outcome::Failed();
  }
  auto analysis = jt808::GenerateDataMapForAnalyze(frame.Hex(), session->LicensePlate, *resp);
  if (!analysis) {
    st.log.Errorf("终端{}的生成数据分析map失败:{}", phone, analysis.error().text());
    co_return Outcome::Failed();
  }
  frame.analysis = std::move(*analysis);
  st.log.Debugf("getTerminalParamResp:{}", *resp);
  auto reply = GeneralReply(st, frame.msg, nullptr, kParamReplyTexts, phone);
  if (!reply) co_return Outcome::Failed();
  co_return Outcome::Answer(std::move(*reply), kParamReplyTexts, phone);
}

}  // namespace terminal
