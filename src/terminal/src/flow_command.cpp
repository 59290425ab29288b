// The terminal's answers to platform commands: the general response (0x0001)
// and the parameter query response (0x0104).

#include "flow.h"
#include "jt808/common_response.h"
#include "jt808/message_ids.h"
#include "jt808/terminal_param.h"
#include "metrics/metrics.h"

namespace terminal {

namespace {

const ReplyTexts kParamReplyTexts{
    "为终端{}生成查询终端参数应答平台通用应答失败:{}",
    "为终端{}生成查询终端参数应答消息头失败:{}",
    "向终端{}发送查询终端参数应答平台通用应答失败:{}",
    "向终端{}发送查询终端参数应答平台通用应答成功",
};

// What a command learns from the terminal's general response: its result, or
// the failure the terminal reported.
CommandWaiters::Answer CommandAnswer(const jt808::TerminalCommonResp& r) {
  // Stays in place for every result code other than the three failures below, so an unfamiliar
  // code is reported as success, with its number kept in the JSON.
  const char* text = "成功";
  switch (r.Result) {
    case jt808::MSG_FAIL:
      text = "失败";
      break;
    case jt808::MSG_BADREQUEST:
      text = "消息有误";
      break;
    case jt808::MSG_NOTSUPPORT:
      text = "不支持";
      break;
    default:
      break;
  }
  // A reported failure reaches the waiting command as an error with the text, not as JSON, so the
  // caller need not inspect the result code.
  if (r.Result == jt808::MSG_FAIL || r.Result == jt808::MSG_BADREQUEST || r.Result == jt808::MSG_NOTSUPPORT) {
    return common::Fail(common::Errorf("终端应答: {}", text));
  }
  return nlohmann::json{
      {"msgId", r.Type}, {"serialNumber", r.SerialNumber}, {"result", r.Result}, {"resultText", text}};
}

}  // namespace

// Matches the terminal's general response to the platform command it answers. The outcome carries
// no reply frame: the response is itself an acknowledgement and is not acknowledged in turn.
asio::awaitable<Outcome> MessageHandler::HandleTerminalCommonResp(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, false);
  if (!session) co_return Outcome::Failed();
  auto resp = jt808::HandleTerminalCommonResp(frame.msg);
  if (!resp) {
    st.log.Errorf("为终端{}解析终端通用应答信息失败:{}", frame.msg.MobileNumber, resp.error().text());
    co_return Outcome::Failed();
  }
  st.log.Debugf("terminalResp:{}", *resp);
  // The analysis map is shown only in the summary line.
  if (st.log.Enabled(logging::Severity::kInfo)) {
    auto analysis = jt808::GenerateDataMapForAnalyze(frame.Hex(), session->LicensePlate, *resp);
    if (!analysis) {
      st.log.Errorf("终端{}的生成数据分析map失败:{}", frame.msg.MobileNumber, analysis.error().text());
      co_return Outcome::Failed();
    }
    frame.analysis = std::move(*analysis);
  }
  // The waiters belong to this connection, and the command's message ID and serial number together
  // pick the one to complete. The metric counts only responses for which Complete returns true.
  if (st.waiters->Complete(resp->Type, resp->SerialNumber, CommandAnswer(*resp)))
    metrics::CommandAnswered(resp->Result);
  // Repeats the cases of CommandAnswer for the summary line; a new result code has to be added in
  // both places to be reported alike.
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

// Unlike the general response, a parameter answer is acknowledged to the terminal, whether or not
// a command was waiting for it. One that does not decode gets no reply.
asio::awaitable<Outcome> MessageHandler::HandleGetTerminalParamResp(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, false);
  if (!session) co_return Outcome::Failed();
  const std::string& phone = frame.msg.MobileNumber;
  auto resp = jt808::HandleGetTerminalParamResp(frame.msg);
  if (!resp) {
    st.log.Errorf("为终端{}解析查询终端参数应答失败:{}", phone, resp.error().text());
    co_return Outcome::Failed();
  }
  // The analysis map is shown only in the summary line.
  if (st.log.Enabled(logging::Severity::kInfo)) {
    auto analysis = jt808::GenerateDataMapForAnalyze(frame.Hex(), session->LicensePlate, *resp);
    if (!analysis) {
      st.log.Errorf("终端{}的生成数据分析map失败:{}", phone, analysis.error().text());
      co_return Outcome::Failed();
    }
    frame.analysis = std::move(*analysis);
  }
  st.log.Debugf("getTerminalParamResp:{}", *resp);
  // Spares the JSON conversion when no command is waiting on this connection.
  if (st.waiters->Size() > 0) {
    common::JsonWriter w;
    jt808::WriteJson(w, *resp);
    // The key is the query's message ID, not that of this response, plus the serial number the
    // response refers to. Parsing runs with exceptions off, so bad text would give a discarded
    // value instead of throwing inside the coroutine.
    if (st.waiters->Complete(jt808::GET_TERMINALPARAM, resp->RespSerialNumber,
                             nlohmann::json::parse(w.str(), nullptr, false)))
      metrics::CommandAnswered(0);
  }
  auto reply = GeneralReply(st, frame.msg, nullptr, kParamReplyTexts, phone);
  if (!reply) co_return Outcome::Failed();
  co_return Outcome::Answer(std::move(*reply), kParamReplyTexts, phone);
}

}  // namespace terminal
