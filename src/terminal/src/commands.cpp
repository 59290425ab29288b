// Downlink commands: the platform's run requests, matched to the vehicle's
// session, written as JT/T 808 frames, and answered with what the terminal
// replied.

#include <fmt/format.h>

#include <future>

#include "command_bodies.h"
#include "flow.h"
#include "jt808/frame.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "terminal/command_waiters.h"
#include "terminal/jt808_driver.h"

namespace terminal {

namespace {

using Clock = std::chrono::steady_clock;

// "%+v" of a platform command.
std::string Describe(const runtime::Command& c) {
  return fmt::format("{{Table:{} Id:{} SerialNo:{} Command:[{}]}}", c.Table, c.Id, c.SerialNo,
                     fmt::join(c.Command, " "));
}

}  // namespace

// Sends through this instance's session, or through the group when there is none here. A failed
// send is logged, reported to the app and returned; the earlier failures, such as a malformed
// command, are only logged and returned.
common::Result<nlohmann::json> JT808Driver::Run(const common::Context& ctx, runtime::App& app,
                                                const runtime::Command& command) {
  // Taken before decoding, so that a forwarded command's deadline includes the time spent here.
  const auto started = Clock::now();
  auto log = logging::WithContext(ctx);
  if (command.Command.empty()) {
    log.Errorf("下发指令: 指令为空");
    return common::Fail("指令为空");
  }
  if (log.Enabled(logging::Severity::kDebug)) log.Debugf("下发指令: 配置={}", Describe(command));
  // A view into the command's bytes. The forwarded request gets a string copy of it.
  const std::string_view body(reinterpret_cast<const char*>(command.Command.data()), command.Command.size());
  auto cmd = models::DecodeCommand(body);
  if (!cmd) {
    log.ErrorContext(logging::NewErrorContext(common::Context(), cmd.error()),
                     "下发指令: 表={},设备={}. 解析传入指令失败,格式错误", command.Table, command.Id);
    return common::Fail(cmd.error());
  }
  // Ops is rebuilt from Params, whatever the decoded command held there.
  cmd->Ops.clear();
  for (const auto& [name, value] : cmd->Params) cmd->Ops.push_back(models::Op{"", name, value});

  auto found = tables_->IDDeviceMapping()->Load(command.Id);
  if (!found || !*found) {
    log.Errorf("下发指令: 表={},设备={}. 未找到设备", command.Table, command.Id);
    return common::Fail("未找到相关设备");
  }
  models::Device device = **found;
  device.DeviceConfig.Commands = {*cmd};
  std::optional<common::Result<nlohmann::json>> forwarded;
  if (group_ && !sessions_->GetByMobileNumber(device.DeviceConfig.Settings.MobileNumber)) {
    // Not here: the instance of the group that serves the vehicle sends it.
    forwarded = group_->Forward(
        device.Id, cluster::CommandRequest{{}, {}, command.Table, command.Id, command.SerialNo, std::string(body), 0},
        started + options_.CommandTimeout);
  }
  // When nothing was forwarded the command is sent locally. If there is still no session,
  // SendCommand() is what reports the terminal as not registered.
  auto result = forwarded ? std::move(*forwarded) : SendCommand(device, cmd->UserInfo);
  if (result) return result;
  log.ErrorContext(logging::NewErrorContext(common::Context(), result.error()),
                   "下发指令: 表={},设备={},指令名称={}. 写指令到设备失败", device.Table, device.Id,
                   cmd->Name);
  app.LogError(device.Table, device.Id, fmt::format("指令执行失败: {}", result.error().text()));
  return result;
}

common::Result<nlohmann::json> JT808Driver::SendCommand(const models::Device& device,
                                                        const models::UserInfo& user) {
  return SendCommandUntil(device, user, Clock::now() + options_.CommandTimeout);
}

// Blocks the calling thread until the answer arrives or the deadline passes. It must not occupy a
// thread that the connection's strand needs, or the write and the answer it waits for could not
// proceed.
common::Result<nlohmann::json> JT808Driver::SendCommandUntil(const models::Device& device, const models::UserInfo&,
                                                             Clock::time_point deadline) {
  const auto& settings = device.DeviceConfig.Settings;
  auto session = sessions_->GetByMobileNumber(settings.MobileNumber);
  if (!session) {
    return common::Fail(common::Errorf("终端({})尚未注册或鉴权:{}", device.Id, session.error().text()));
  }
  if (device.DeviceConfig.Commands.empty()) {
    return common::Fail(common::Errorf("发送给终端[{}]的指令为空", device.Id));
  }
  // Only the first command of the device is sent; the callers put exactly one there.
  const models::Command& cmd = device.DeviceConfig.Commands.front();
  auto msgId = CommandMessageId(cmd.Name);
  if (!msgId) {
    std::string text = fmt::format("终端[{}]的指令名称({})不正确，未找到匹配指令", device.Id, cmd.Name);
    if (auto* app = dg_.load()) app->LogError(settings.Model, device.Id, text);
    logging::DefaultRef().Errorf("{}", text);
    return common::Fail(std::move(text));
  }
  nlohmann::json params = nlohmann::json::object();
  for (const auto& [name, value] : cmd.Params) params[name] = value;
  // Refused before anything is written when a parameter is wrong.
  auto body = BuildCommandBody(*msgId, params, session->VersionFlag);
  if (!body) return common::Fail(body.error());

  auto conn = session->Conn.lock();
  // The session may still be listed after its connection has gone, so both are tested before a
  // serial number is used.
  if (!conn || !session->Waiters) {
    return common::Fail(common::Errorf("终端({})尚未注册或鉴权:连接已断开", device.Id));
  }
  // The waiter exists before the frame leaves, so that no answer can come too early.
  std::optional<CommandWaiters::Ticket> ticket;
  auto frame =
      sessions_->HeadFrame(session->ID, nullptr, [&](std::uint16_t serial) -> common::Result<common::Bytes> {
        auto t = session->Waiters->Expect(*msgId, serial);
        // Expect() refuses once the waiters are closed, so a command that meets a disconnect fails
        // at once instead of waiting for the deadline.
        if (!t) return common::Fail(t.error());
        auto f = jt808::EncodeFrame(jt808::FrameHead{*msgId, session->MobileNumber, serial,
                                                     session->VersionFlag, session->ProtocolVersion},
                                    *body);
        if (!f) {
          // No frame will leave and nobody will wait, so the entry must not stay in the map.
          session->Waiters->Forget(*msgId, serial);
          return f;
        }
        // Set only once the frame is encoded; the code after the frame check dereferences it
        // without a further test.
        ticket = std::move(*t);
        return f;
      });
  if (!frame) return common::Fail(frame.error());

  // Shared with the callback, which may run after this function has timed out and returned.
  auto written = std::make_shared<std::promise<std::error_code>>();
  auto writtenFuture = written->get_future();
  conn->AsyncSend(std::move(*frame), [written](std::error_code ec) { written->set_value(ec); });
  if (writtenFuture.wait_until(deadline) != std::future_status::ready) {
    // The frame may still go out later. Its answer then finds no waiter and Complete() returns
    // false.
    session->Waiters->Forget(ticket->MsgId, ticket->Serial);
    metrics::CommandTimedOut();
    return common::Fail("终端应答超时");
  }
  if (auto ec = writtenFuture.get()) {
    // Covers, among others, a closed connection and a full outbox. No answer is expected, so the
    // waiter is removed.
    session->Waiters->Forget(ticket->MsgId, ticket->Serial);
    return common::Fail(common::Errorf("向终端{}发送指令失败:{}", session->MobileNumber, NetErrorText(ec)));
  }
  metrics::CommandSent();
  // The same deadline as for the write: with 10 seconds in all and 2 spent writing, 8 remain for
  // the answer.
  if (ticket->Reply.wait_until(deadline) != std::future_status::ready) {
    session->Waiters->Forget(ticket->MsgId, ticket->Serial);
    metrics::CommandTimedOut();
    return common::Fail("终端应答超时");
  }
  // Ready does not mean successful: when the waiters are closed meanwhile, Close() delivers its
  // error through this same future.
  return ticket->Reply.get();
}

}  // namespace terminal
