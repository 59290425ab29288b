// The read loop of a terminal connection and the dispatch of its messages.

#include "terminal/message_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>

#include "flow.h"
#include "jt808/frame.h"
#include "jt808/message_ids.h"
#include "logging/rate_limit.h"
#include "terminal/ids.h"
#include "terminal/live_sessions.h"
#include "terminal/platform_calls.h"
#include "terminal/session_manager.h"

namespace terminal {

using asio::use_awaitable;
using asio::experimental::as_tuple;

namespace {

// Messages whose handling is not summarised at information level.
bool Summarised(std::uint16_t type) {
  switch (type) {
    case 0x0002:
    case 0x0200:
    case 0x0201:
    case 0x0801:
    case 0x0B02:
    case 0x0B03:
    case 0x0B04:
    case 0x0B05:
    case 0x0B09:
      return false;
    default:
      return true;
  }
}

using Clock = std::chrono::steady_clock;

// The watchdog of one connection: closes it when no read arrived within the
// idle time-out, or when its terminal has not authenticated within the
// authentication time-out. Reads only move a deadline; the timer wakes at the
// earliest one and looks again.
struct ConnWatch {
  explicit ConnWatch(const Connection::Strand& strand) : timer(strand) {}
  asio::steady_timer timer;
  Clock::time_point idleDeadline = Clock::time_point::max();
  Clock::time_point authDeadline = Clock::time_point::max();
  bool done = false;
  const char* fired = nullptr;  // the reason it closed the connection
};

// Connections closed for not authenticating, process-wide: one line a second.
logging::RateLimiter g_authTimeoutLines(1, std::chrono::seconds(1));

asio::awaitable<void> Watch(std::shared_ptr<ConnWatch> watch, std::shared_ptr<Connection> conn,
                            std::shared_ptr<SessionManager> sessions, std::string sessionID,
                            logging::Logger log) {
  while (!watch->done) {
    watch->timer.expires_at(std::min(watch->idleDeadline, watch->authDeadline));
    co_await watch->timer.async_wait(as_tuple(use_awaitable));
    if (watch->done) break;
    const auto now = Clock::now();
    if (now >= watch->authDeadline) {
      auto session = sessions->GetBySessionID(sessionID);
      if (session && session->IsAuthenticated) {
        watch->authDeadline = Clock::time_point::max();
      } else {
        watch->fired = "auth timeout";
        if (auto suppressed = g_authTimeoutLines.Allow()) {
          log.Warnf("sessionID为{}的终端({})连接后未在规定时间内鉴权,已断开(另有{}个同类连接未记录)",
                    sessionID, conn->remote(), *suppressed);
        }
        conn->Close();
        break;
      }
    }
    if (now >= watch->idleDeadline) {
      watch->fired = "i/o timeout";
      conn->Close();
      break;
    }
  }
}

// A peer that closed, reset or went silent ends its connection in the normal
// course of things: that is not an error of the driver.
bool OrdinaryEnd(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe || ec == asio::error::timed_out;
}

// Starts the watchdog of a new connection when a time-out asks for one.
std::shared_ptr<ConnWatch> StartWatch(const HandlerDeps& deps, const std::shared_ptr<Connection>& conn,
                                      const std::string& sessionID, const logging::Logger& log) {
  if (deps.idleTimeout.count() <= 0 && deps.authTimeout.count() <= 0) return nullptr;
  auto watch = std::make_shared<ConnWatch>(conn->strand());
  const auto now = Clock::now();
  if (deps.idleTimeout.count() > 0) watch->idleDeadline = now + deps.idleTimeout;
  if (deps.authTimeout.count() > 0) watch->authDeadline = now + deps.authTimeout;
  asio::co_spawn(conn->strand(), Watch(watch, conn, deps.sessions, sessionID, log), asio::detached);
  return watch;
}

// Why the reads of a connection ended, for its last line and the metrics.
void ReadsEnded(const std::error_code& ec, const ConnWatch* watch, const Connection& conn,
                std::string& reason, bool& ordinary) {
  const bool idle = watch && watch->fired && std::string_view(watch->fired) == "i/o timeout";
  metrics::ConnectionClosed(CloseReasonOf(ec, idle));
  if (watch && watch->fired) {
    reason = watch->fired;
  } else if (*conn.close_reason()) {
    reason = conn.close_reason();  // closed by its writer: the terminal does not read
  } else {
    reason = NetErrorText(ec);
    ordinary = OrdinaryEnd(ec);
  }
}

}  // namespace

MessageHandler::MessageHandler(runtime::App& app, HandlerDeps deps) : app_(app), deps_(std::move(deps)) {}

MessageHandler::ConnState MessageHandler::NewConnState(common::Context ctx, logging::Logger log,
                                                       std::shared_ptr<Connection> conn,
                                                       std::string connectUid) {
  ConnState st{std::move(ctx),
               std::move(log),
               std::move(conn),
               std::move(connectUid),
               {},
               jt808::ConnectionDecoder(deps_.decoder),
               jt808::SubPackageJoiner(jt808::SubPackageLimits{})};
  auto sid = NewSessionID();
  if (sid) {
    st.sessionID = std::move(*sid);
  } else {
    st.log.Errorf("生成sessionID失败:{}", sid.error().text());
  }
  return st;
}

// Every open connection holds this coroutine's frame, so the set-up and the
// end of the reads run in plain functions that keep their locals out of it.
asio::awaitable<void> MessageHandler::HandleConn(common::Context ctx, logging::Logger log,
                                                 std::shared_ptr<Connection> conn, std::string connectUid) {
  auto self = shared_from_this();  // the handler outlives every connection it serves
  ConnState st = NewConnState(std::move(ctx), std::move(log), conn, std::move(connectUid));
  if (st.sessionID.empty()) {
    metrics::ConnectionClosed(metrics::CloseReason::kClosed);
    conn->Close();
    co_return;
  }
  auto& socket = conn->socket();
  std::error_code ec;
  std::shared_ptr<ConnWatch> watch = StartWatch(deps_, conn, st.sessionID, st.log);

  // One read buffer per I/O thread: the decoder copies what it yields before
  // the coroutine can be suspended, so an idle connection holds none.
  thread_local std::array<std::uint8_t, kReadBufferSize> readBuffer;
  std::string endReason;
  bool ordinaryEnd = true;
  // However the loop ends (the peer, a time-out, a fault in a flow), the
  // connection's end below runs.
  try {
    while (true) {
      std::size_t n = socket.read_some(asio::buffer(readBuffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [waitEc] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, as_tuple(use_awaitable));
        if (!waitEc) continue;
        ec = waitEc;
      }
      if (ec) {
        ReadsEnded(ec, watch.get(), *conn, endReason, ordinaryEnd);
        break;
      }
      if (watch && deps_.idleTimeout.count() > 0) watch->idleDeadline = Clock::now() + deps_.idleTimeout;
      conn->MarkRead();
      st.log.Debugf("read {} bytes", n);
      co_await ProcessRead(st, std::span<const std::uint8_t>(readBuffer.data(), n));
      if (watch && st.authenticated && watch->authDeadline != Clock::time_point::max()) {
        // Authenticated: the authentication deadline is over, and without an
        // idle time-out the watchdog ends, so an idle connection keeps no timer.
        watch->authDeadline = Clock::time_point::max();
        if (watch->idleDeadline == Clock::time_point::max()) {
          watch->done = true;
          watch->timer.cancel();
          watch.reset();
        }
      }
    }
  } catch (const std::exception& e) {
    endReason = fmt::format("连接处理异常:{}", e.what());
    ordinaryEnd = false;
  }
  if (watch) {
    watch->done = true;
    watch->timer.cancel();
  }
  co_await EndConnection(st, endReason, ordinaryEnd);
}

void MessageHandler::LogNotice(ConnState& st, const jt808::StreamNotice& n) {
  using Kind = jt808::StreamNotice::Kind;
  CountNotice(n);
  switch (n.kind) {
    case Kind::kShortRead:
      st.LimitedError("sessionID为{}的终端发来的消息长度({})小于12", st.sessionID, n.Size);
      break;
    case Kind::kNoise:
      st.LimitedError("sessionID为{}的终端发来{}字节无法识别的数据,已丢弃", st.sessionID, n.Size);
      break;
    case Kind::kStalePartial:
      st.LimitedError("sessionID为{}的终端的半包缓存({}字节)无法拼成完整消息,已丢弃", st.sessionID, n.Size);
      break;
    case Kind::kSplitFailed:
      st.LimitedError("sessionID为{}的终端分包粘包半包解析失败:{}", st.sessionID, n.Error.text());
      break;
    case Kind::kPacketCount:
      st.log.Debugf("isWarnFileData:{}", n.Size);
      break;
    case Kind::kPacketFailed:
      st.LimitedError("解析报警附件{}数据上传消息失败:{}", n.Name, n.Error.text());
      break;
  }
}

asio::awaitable<void> MessageHandler::ProcessRead(ConnState& st, std::span<const std::uint8_t> read) {
  // What one read yields lives only while it is handled: between reads the
  // connection holds no item list and no frame.
  std::vector<jt808::StreamItem> items;
  st.decoder.Feed(read, items);
  if (st.log.Enabled(logging::Severity::kDebug)) {
    const auto frames = std::count_if(items.begin(), items.end(), [](const jt808::StreamItem& item) {
      return std::holds_alternative<jt808::RawFrame>(item);
    });
    if (frames > 0) st.log.Debugf("sessionID为{}的终端字节数组长度:{}", st.sessionID, frames);
  }
  for (auto& item : items) {
    if (auto* notice = std::get_if<jt808::StreamNotice>(&item)) {
      LogNotice(st, *notice);
    } else if (auto* data = std::get_if<jt808::AttachmentData>(&item)) {
      HandleAttachmentData(st, *data);
    } else {
      auto& raw = std::get<jt808::RawFrame>(item);
      Frame frame;
      frame.index = raw.Index;
      frame.raw = std::move(raw.Bytes);
      co_await ProcessFrame(st, frame);
    }
  }
}

asio::awaitable<void> MessageHandler::ProcessFrame(ConnState& st, Frame& frame) {
  st.log.Debugf("read 第 {} 个字节数组", frame.index);
  std::span<const std::uint8_t> raw(frame.raw);
  // Between the marks; a frame of two marks has nothing in between.
  auto inner = raw.size() >= 2 ? raw.subspan(1, raw.size() - 2) : std::span<const std::uint8_t>();
  common::Bytes content = jt808::MessageUnEscape(inner);
  // The last byte is the check code. Terminals get it wrong often enough that
  // it is not verified.
  std::span<const std::uint8_t> msgBytes(content);
  if (!msgBytes.empty()) msgBytes = msgBytes.first(msgBytes.size() - 1);
  auto version = jt808::GetMsgVersion(msgBytes);
  if (!version) {
    metrics::DecodeFailed(metrics::DecodeFailure::kVersion);
    st.LimitedError("sessionID为{}的终端发来的消息的协议版本解析失败:{}", st.sessionID,
                    version.error().text());
    co_return;
  }
  auto msg = jt808::DecodeMessage(msgBytes, *version);
  if (!msg) {
    metrics::DecodeFailed(metrics::DecodeFailure::kMessage);
    st.LimitedError("sessionID为{}的终端发来的消息失败:{}", st.sessionID, msg.error().text());
    co_return;
  }
  frame.msg = std::move(*msg);
  metrics::FrameIn(frame.msg.Type);
  if (frame.msg.SubPackage && !co_await JoinSubPackage(st, frame)) co_return;
  const bool secret = frame.msg.Type == jt808::TERMINAL_AUTH;
  if (st.log.Enabled(logging::Severity::kDebug)) {
    st.log.Debugf("消息体长度:{},收到的消息:{}", frame.msg.MessageBody.size(),
                  secret ? MaskAuthMessage(frame.msg) : frame.msg);
  }
  Outcome outcome = co_await Dispatch(st, frame);
  if (outcome.reply && !co_await Respond(st, outcome)) outcome.result = "失败";
  if (Summarised(frame.msg.Type) && st.log.Enabled(logging::Severity::kInfo)) {
    st.log.Infof("messageRaw:{} messageResult {} dataMapForAnalyzeOuter:{}",
                 secret ? MaskAuthMessage(frame.msg) : frame.msg, outcome.result,
                 FormatAnalysisMap(frame.analysis));
  }
}

namespace {

const ReplyTexts kSubPackageReplyTexts{
    "给终端{}生成分包的平台通用应答失败:{}",
    "给终端{}生成分包应答的消息头失败:{}",
    "向终端{}发送分包的平台通用应答失败:{}",
    "向终端{}发送分包的平台通用应答成功",
};

}  // namespace

asio::awaitable<bool> MessageHandler::JoinSubPackage(ConnState& st, Frame& frame) {
  const std::string phone = frame.msg.MobileNumber;
  const std::uint16_t type = frame.msg.Type;
  const std::uint16_t number = frame.msg.SubPackageNumber;
  const std::uint16_t total = frame.msg.SubPackageTotal;
  jt808::Message header = frame.msg;  // for the package's acknowledgement
  header.MessageBody.clear();
  auto added = st.subPackages.Add(std::move(frame.msg), std::chrono::steady_clock::now());
  if (!added) {
    st.LimitedError("终端{}发来的消息{:#06x}的分包{}/{}已丢弃:{}", phone, type, number, total,
                    added.error().text());
    co_return false;
  }
  if (added->dropped > 0) {
    st.LimitedError("终端{}有{}条分包消息未在规定时间或数量内收齐,已丢弃", phone, added->dropped);
  }
  if (added->joined) {
    frame.msg = std::move(*added->joined);
    st.log.Debugf("终端{}的消息{:#06x}的{}个分包已收齐,共{}字节", phone, type, total,
                  frame.msg.MessageBody.size());
    co_return true;
  }
  // Each package but the last is acknowledged on its own, so that a terminal
  // waiting for an answer per package goes on; the whole message is answered
  // by its flow.
  if (auto session = deps_.sessions->GetBySessionID(st.sessionID); session && session->IsAuthenticated) {
    if (auto reply = GeneralReply(st, header, nullptr, kSubPackageReplyTexts, phone)) {
      Outcome ack = Outcome::Answer(std::move(*reply), kSubPackageReplyTexts, phone);
      co_await Respond(st, ack);
    }
  }
  co_return false;
}

asio::awaitable<Outcome> MessageHandler::Dispatch(ConnState& st, Frame& frame) {
  switch (frame.msg.Type) {
    case jt808::TERMINAL_COMMONUSERESP:
      return HandleTerminalCommonResp(st, frame);
    case jt808::TERMINAL_HEARTBEAT:
      return HandleHeartbeat(st, frame);
    case jt808::POSDATABATCHUPLOAD:
      return HandleBatchLocation(st, frame);
    case jt808::TERMINAL_LOGOUT:
      return HandleLogout(st, frame);
    case jt808::TERMINAL_REGISTER:
      return HandleRegister(st, frame);
    case jt808::TERMINAL_AUTH:
      return HandleAuth(st, frame);
    case jt808::GET_TERMINALPARAMRESP:
      return HandleGetTerminalParamResp(st, frame);
    case jt808::UP_POSINFO:
    case jt808::GET_POSINFORESP:
      return HandleLocation(st, frame);
    case jt808::WARNFILEINFO:
      return HandleWarnFileInfo(st, frame);
    case jt808::WARNFILEINFOUPLOAD:
      return HandleWarnFileAnnounce(st, frame);
    case jt808::WARNFILEUPLOADFINISH:
      return HandleWarnFileUploadFinish(st, frame);
    default:
      return []() -> asio::awaitable<Outcome> { co_return Outcome::Done(); }();
  }
}

std::optional<Session> MessageHandler::CheckSession(ConnState& st, const jt808::Message& msg,
                                                    bool heartbeat) {
  auto session = deps_.sessions->GetBySessionID(st.sessionID);
  if (!session) {
    if (heartbeat) {
      st.LimitedError("终端{}发来心跳消息,但是该终端尚未注册或鉴权:{}", msg.MobileNumber,
                      session.error().text());
    } else {
      st.LimitedError("终端{}发来消息,但是该终端尚未注册或鉴权:{}", msg.MobileNumber, session.error().text());
    }
    return std::nullopt;
  }
  if (!session->IsAuthenticated) {
    st.LimitedError("终端{}发来消息,但是该终端尚未鉴权", msg.MobileNumber);
    return std::nullopt;
  }
  return std::move(*session);
}

asio::awaitable<void> MessageHandler::EndConnection(ConnState& st, const std::string& reason, bool ordinary) {
  // The socket goes first: the terminal may reconnect at once, and nothing
  // below needs it.
  st.conn->Close();
  auto session = deps_.sessions->GetBySessionID(st.sessionID);
  // The terminal of the connection: its session, or the one that logged out on it.
  std::string phone, plate, table;
  if (session) {
    phone = session->MobileNumber;
    plate = session->LicensePlate;
    table = session->Table;
  } else if (st.loggedOut) {
    phone = st.loggedOut->phone;
    plate = st.loggedOut->plate;
    table = st.loggedOut->table;
  }
  const logging::Logger endLog = phone.empty() ? st.log : st.log.WithField("phone", phone, "plate", plate);
  if (ordinary) {
    endLog.Infof("sessionID为{}的终端连接断开:{}", st.sessionID, reason);
  } else {
    endLog.Errorf("sessionID为{}的终端连接断开:{}", st.sessionID, reason);
  }
  st.decoder.Reset();
  st.waiters->Close(common::Errorf("终端连接已断开:{}", reason));
  if (!session && !st.loggedOut) {
    // A connection that never registered has nothing to end.
    st.log.Debugf("终端{}发来消息,但是该终端尚未注册或鉴权:{}", st.sessionID, session.error().text());
    co_return;
  }
  auto device = deps_.tables->MobileDeviceMapping()->Load(phone);
  auto newer = deps_.sessions->GetByMobileNumber(phone);
  if (!device) {
    st.log.Errorf("缓存中获取终端{}失败", phone);
  } else if (st.conn->moved()) {
    // Served by another instance of the group now: still online there.
    st.log.Infof("终端{}已在集群的其他实例上线,不写离线状态", phone);
  } else if (newer && newer->ID != st.sessionID) {
    // The terminal is already back on a newer connection: it is not offline.
    st.log.Infof("终端{}已在新的连接上(sessionID为{}),不写离线状态", phone, newer->ID);
  } else {
    const auto& d = **device;
    std::vector<runtime::Field> fields;
    fields.push_back(MakeField("online", false));
    co_await Publish(st, MakePoint(d.DeviceConfig.Settings.Model, d.Id, std::move(fields)),
                     PointKind::kOnline, table, phone);
  }
  // A session that logged out is gone already; the session-removal step runs
  // once the handler has stopped reading.
  if (session) {
    auto removed = deps_.sessions->RemoveBySessionID(st.sessionID);
    if (!removed) st.log.Errorf("删除sessionID为{}的session失败:{}", st.sessionID, removed.error().text());
  }
  // The claim goes after the session, so that the group finds it gone.
  if (deps_.group && !st.claimedVehicle.empty() && !st.conn->moved()) {
    deps_.group->Release(st.claimedVehicle, st.sessionID);
  }
}

}  // namespace terminal
