#include "terminal/message_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>

#include "handler_internal.h"
#include "jt808/common_response.h"
#include "jt808/frame.h"
#include "jt808/message_ids.h"
#include "jt808/terminal_param.h"
#include "terminal/ids.h"
#include "terminal/platform_calls.h"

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

// A session-less no-op store: the session manager stores the record itself,
// inside the step that advanced it.
struct DeferredStore final : jt808::SessionStore {
  void Put(const std::string&, const Session&) override {}
};

// Idle watchdog of one connection: closes it when no read arrived in time.
struct IdleWatch {
  explicit IdleWatch(const Connection::Strand& strand) : timer(strand) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point deadline;
  bool done = false;
  bool expired = false;
};

asio::awaitable<void> WatchIdle(std::shared_ptr<IdleWatch> watch, std::shared_ptr<Connection> conn) {
  while (!watch->done) {
    watch->timer.expires_at(watch->deadline);
    co_await watch->timer.async_wait(as_tuple(use_awaitable));
    if (watch->done) break;
    if (std::chrono::steady_clock::now() >= watch->deadline) {
      watch->expired = true;
      conn->Close();
      break;
    }
  }
}

}  // namespace

BuiltReply BuildGeneralReply(SessionManager& sessions, const std::string& sessionID,
                             const jt808::Message& received, const Session& session) {
  BuiltReply out;
  auto body = jt808::HandleTerminalCommonUseResp(received, jt808::MSG_SUCCESS);
  if (!body) {
    out.stage = ReplyStage::kBody;
    out.error = body.error();
    return out;
  }
  jt808::Message head = received;
  head.Type = jt808::PLATFORM_COMMONUSERESP;
  head.BodyLength = static_cast<std::uint32_t>(body->size());
  head.SubPackage = false;
  head.EncryptionType = 0;
  head.SubPackageTotal = 0;
  head.SubPackageNumber = 0;
  DeferredStore deferred;
  auto header = sessions.Step(sessionID, session, [&](Session& s) -> common::Result<common::Bytes> {
    head.SerialNumber = s.CurrentFlowId;
    return jt808::MessageHeadGenerate(sessionID, s, head, deferred);
  });
  if (!header) {
    out.stage = ReplyStage::kHeader;
    out.error = header.error();
    return out;
  }
  common::Bytes buf = std::move(*header);
  buf.insert(buf.end(), body->begin(), body->end());
  auto frame = jt808::MessageCheckEscapeMark(buf);
  if (!frame) {
    out.stage = ReplyStage::kComplete;
    out.error = frame.error();
    return out;
  }
  out.frame = std::move(*frame);
  return out;
}

std::string NetErrorText(const std::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  return ec.message();
}

runtime::Point MakePoint(std::string table, std::string id, std::vector<runtime::Field> fields,
                         std::int64_t unixMilli) {
  runtime::Point p;
  p.Table = std::move(table);
  p.ID = std::move(id);
  p.Fields = std::move(fields);
  p.UnixTime = unixMilli;
  return p;
}

runtime::Field MakeField(std::string name, runtime::Value value) {
  runtime::Field f;
  f.Tag.ID = std::move(name);
  f.Value = std::move(value);
  return f;
}

std::string FormatAnalysisMap(const jt808::AnalyzeMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    out += k;
    out.push_back(':');
    out += v;
  }
  out.push_back(']');
  return out;
}

jt808::Message MaskAuthMessage(const jt808::Message& msg) {
  jt808::Message out = msg;
  std::size_t from = 0;
  std::size_t to = out.MessageBody.size();
  if (out.VersionFlag == 1 && !out.MessageBody.empty()) {
    from = 1;  // the length byte
    to = std::min<std::size_t>(to, 1 + out.MessageBody[0]);
  }
  for (std::size_t i = from + 2; i < to; ++i) out.MessageBody[i] = '*';
  out.MessageBodyHex = common::HexEncode(out.MessageBody);
  return out;
}

common::Bytes MaskSecretInBytes(common::Bytes bytes, std::string_view secret) {
  if (secret.size() <= 2 || bytes.size() < secret.size()) return bytes;
  auto it = bytes.begin();
  while (true) {
    it = std::search(it, bytes.end(), secret.begin(), secret.end(),
                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (it == bytes.end()) break;
    std::fill(it + 2, it + static_cast<std::ptrdiff_t>(secret.size()), static_cast<std::uint8_t>('*'));
    it += static_cast<std::ptrdiff_t>(secret.size());
  }
  return bytes;
}

std::string FormatBytes(const common::Bytes& bytes) { return fmt::format("[{}]", fmt::join(bytes, " ")); }

MessageHandler::MessageHandler(runtime::App& app, HandlerDeps deps) : app_(app), deps_(std::move(deps)) {}

asio::awaitable<void> MessageHandler::HandleConn(common::Context ctx, std::shared_ptr<Connection> conn,
                                                 std::string connectUid) {
  auto self = shared_from_this();  // the handler outlives every connection it serves
  ConnState st{ctx, logging::WithContext(ctx), conn, std::move(connectUid), {}};
  auto sid = NewSessionID();
  if (!sid) {
    st.log.Errorf("生成sessionID失败:{}", sid.error().text());
    conn->Close();
    co_return;
  }
  st.sessionID = std::move(*sid);
  conn->Start();

  auto& socket = conn->socket();
  std::error_code ec;
  socket.non_blocking(true, ec);

  std::shared_ptr<IdleWatch> watch;
  if (deps_.idleTimeout.count() > 0) {
    watch = std::make_shared<IdleWatch>(conn->strand());
    watch->deadline = std::chrono::steady_clock::now() + deps_.idleTimeout;
    asio::co_spawn(conn->strand(), WatchIdle(watch, conn), asio::detached);
  }

  // One read buffer per I/O thread: the bytes are split into frames (copies)
  // before the coroutine can be suspended, so an idle connection holds none.
  thread_local std::array<std::uint8_t, kReadBufferSize> readBuffer;
  std::string endReason;
  while (true) {
    std::size_t n = socket.read_some(asio::buffer(readBuffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [waitEc] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, as_tuple(use_awaitable));
      if (!waitEc) continue;
      ec = waitEc;
    }
    if (ec) {
      endReason = (watch && watch->expired) ? std::string("i/o timeout") : NetErrorText(ec);
      break;
    }
    if (watch) watch->deadline = std::chrono::steady_clock::now() + deps_.idleTimeout;
    st.log.Debugf("read {} bytes", n);
    if (n < kMinReadSize) {
      st.log.Errorf("sessionID为{}的终端发来的消息长度({})小于12", st.sessionID, n);
      continue;
    }
    std::span<const std::uint8_t> chunk(readBuffer.data(), n);
    // An attachment receiver takes its bytes here, before the frame splitter.
    DropStalePartial(st, chunk);
    chunk = DropNoise(st, chunk);
    if (chunk.empty()) continue;
    auto frames = jt808::subPackDecoder(st.connectUid, chunk, *deps_.splitCache);
    if (!frames) {
      st.log.Errorf("sessionID为{}的终端分包粘包半包解析失败:{}", st.sessionID, frames.error().text());
      continue;
    }
    st.log.Debugf("sessionID为{}的终端字节数组长度:{}", st.sessionID, frames->size());
    std::vector<common::Bytes> batch = std::move(*frames);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Frame frame;
      frame.index = i;
      frame.raw = std::move(batch[i]);
      co_await ProcessFrame(st, frame);
    }
  }
  if (watch) {
    watch->done = true;
    watch->timer.cancel();
  }
  co_await EndConnection(st, endReason);
}

std::span<const std::uint8_t> MessageHandler::DropNoise(ConnState& st, std::span<const std::uint8_t> chunk) {
  // Bytes before the first mark of a read that continues no kept frame belong
  // to no message. Left in, the splitter would take the next frame's start
  // mark for their end mark and lose that frame.
  if (chunk.empty() || chunk[0] == jt808::kFrameMark) return chunk;
  if (deps_.splitCache->Load(st.connectUid)) return chunk;
  auto mark = std::find(chunk.begin(), chunk.end(), jt808::kFrameMark);
  const auto dropped = static_cast<std::size_t>(mark - chunk.begin());
  st.log.Errorf("sessionID为{}的终端发来{}字节无法识别的数据,已丢弃", st.sessionID, dropped);
  return chunk.subspan(dropped);
}

void MessageHandler::DropStalePartial(ConnState& st, std::span<const std::uint8_t> chunk) {
  // A read that starts a new frame (0x7E followed by content) while a partial
  // frame is kept: the kept bytes are either the frame this mark ends or the
  // remains of a broken one. Only a frame that decodes with the body length
  // it declares is kept; anything else would swallow the new frame's start
  // mark and the terminal's next report with it.
  if (chunk.size() < 2 || chunk[0] != jt808::kFrameMark || chunk[1] == jt808::kFrameMark) return;
  auto cached = deps_.splitCache->Load(st.connectUid);
  if (!cached || cached->size() < 2) return;
  common::Bytes content = jt808::MessageUnEscape(std::span<const std::uint8_t>(*cached).subspan(1));
  bool whole = false;
  if (content.size() >= 5) {
    // Header length by form and sub-package flag, then the declared body.
    const std::size_t props = (static_cast<std::size_t>(content[2]) << 8) | content[3];
    std::size_t header = (props & 0x4000) != 0 ? 17 : 12;
    if ((props & 0x2000) != 0) header += 4;
    whole = content.size() - 1 == header + (props & 0x03FF);
  }
  if (whole) return;
  deps_.splitCache->Remove(st.connectUid);
  st.log.Errorf("sessionID为{}的终端的半包缓存({}字节)无法拼成完整消息,已丢弃", st.sessionID, cached->size());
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
    st.log.Errorf("sessionID为{}的终端发来的消息的协议版本解析失败:{}", st.sessionID, version.error().text());
    co_return;
  }
  auto msg = jt808::DecodeMessage(msgBytes, *version);
  if (!msg) {
    st.log.Errorf("sessionID为{}的终端发来的消息失败:{}", st.sessionID, msg.error().text());
    co_return;
  }
  frame.msg = std::move(*msg);
  const bool secret = frame.msg.Type == jt808::TERMINAL_AUTH;
  if (st.log.Enabled(logging::Severity::kDebug)) {
    st.log.Debugf("消息体长度:{},收到的消息:{}", frame.msg.MessageBody.size(),
                  secret ? MaskAuthMessage(frame.msg) : frame.msg);
  }

  std::string result;
  switch (frame.msg.Type) {
    case jt808::TERMINAL_COMMONUSERESP:
      result = co_await HandleTerminalCommonResp(st, frame);
      break;
    case jt808::TERMINAL_HEARTBEAT:
      result = co_await HandleHeartbeat(st, frame);
      break;
    case jt808::POSDATABATCHUPLOAD:
      result = co_await HandleBatchLocation(st, frame);
      break;
    case jt808::TERMINAL_LOGOUT:
      result = co_await HandleLogout(st, frame);
      break;
    case jt808::TERMINAL_REGISTER:
      result = co_await HandleRegister(st, frame);
      break;
    case jt808::TERMINAL_AUTH:
      result = co_await HandleAuth(st, frame);
      break;
    case jt808::GET_TERMINALPARAMRESP:
      result = co_await HandleGetTerminalParamResp(st, frame);
      break;
    case jt808::UP_POSINFO:
    case jt808::GET_POSINFORESP:
      result = co_await HandleLocation(st, frame);
      break;
    default:
      result = "成功";
      break;
  }
  if (Summarised(frame.msg.Type) && st.log.Enabled(logging::Severity::kInfo)) {
    st.log.Infof("messageRaw:{} messageResult {} dataMapForAnalyzeOuter:{}",
                 secret ? MaskAuthMessage(frame.msg) : frame.msg, result, FormatAnalysisMap(frame.analysis));
  }
}

std::optional<Session> MessageHandler::CheckSession(ConnState& st, const jt808::Message& msg,
                                                    bool heartbeat) {
  auto session = deps_.sessions->GetBySessionID(st.sessionID);
  if (!session) {
    if (heartbeat) {
      st.log.Errorf("终端{}发来心跳消息,但是该终端尚未注册或鉴权:{}", msg.MobileNumber,
                    session.error().text());
    } else {
      st.log.Errorf("终端{}发来消息,但是该终端尚未注册或鉴权:{}", msg.MobileNumber, session.error().text());
    }
    return std::nullopt;
  }
  if (!session->IsAuthenticated) {
    st.log.Errorf("终端{}发来消息,但是该终端尚未鉴权", msg.MobileNumber);
    return std::nullopt;
  }
  return std::move(*session);
}

asio::awaitable<std::string> MessageHandler::HandleTerminalCommonResp(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, false);
  if (!session) co_return "失败";
  auto resp = jt808::HandleTerminalCommonResp(frame.msg);
  if (!resp) {
    st.log.Errorf("为终端{}解析终端通用应答信息失败:{}", frame.msg.MobileNumber, resp.error().text());
    co_return "失败";
  }
  st.log.Debugf("terminalResp:{}", *resp);
  auto analysis = jt808::GenerateDataMapForAnalyze(frame.Hex(), session->LicensePlate, *resp);
  if (!analysis) {
    st.log.Errorf("终端{}的生成数据分析map失败:{}", frame.msg.MobileNumber, analysis.error().text());
    co_return "失败";
  }
  frame.analysis = std::move(*analysis);
  switch (resp->Result) {
    case jt808::MSG_FAIL:
      co_return "失败";
    case jt808::MSG_BADREQUEST:
      co_return "消息有误";
    case jt808::MSG_NOTSUPPORT:
      co_return "不支持";
    default:
      co_return "成功";
  }
}

asio::awaitable<std::string> MessageHandler::HandleHeartbeat(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, true);
  if (!session) co_return "失败";
  co_return co_await ReplyHeartbeat(st, frame, *session);
}

asio::awaitable<std::string> MessageHandler::ReplyHeartbeat(ConnState& st, Frame& frame,
                                                            const Session& session) {
  const std::string& phone = session.MobileNumber;
  auto reply = BuildGeneralReply(*deps_.sessions, st.sessionID, frame.msg, session);
  switch (reply.stage) {
    case ReplyStage::kBody:
      st.log.Errorf("给终端{}生成心跳的平台通用应答失败:{}", phone, reply.error.text());
      co_return "失败";
    case ReplyStage::kHeader:
      st.log.Errorf("给终端{}生成心跳响应的消息头失败:{}", phone, reply.error.text());
      co_return "失败";
    case ReplyStage::kComplete:
      st.log.Errorf("发往终端{}的消息校验转义标识处理失败:{}", phone, reply.error.text());
      co_return "失败";
    case ReplyStage::kDone:
      break;
  }
  auto ec = co_await WriteFrame(*st.conn, std::move(reply.frame));
  if (ec) {
    st.log.Errorf("向终端{}发送心跳的平台通用应答失败:{}", phone, NetErrorText(ec));
    co_return "失败";
  }
  st.log.Debugf("向终端{}发送心跳的平台通用应答成功", phone);
  co_return "成功";
}

asio::awaitable<std::string> MessageHandler::HandleGetTerminalParamResp(ConnState& st, Frame& frame) {
  auto session = CheckSession(st, frame.msg, false);
  if (!session) co_return "失败";
  const std::string& phone = frame.msg.MobileNumber;
  auto resp = jt808::HandleGetTerminalParamResp(frame.msg);
  if (!resp) {
    st.log.Errorf("为终端{}解析查询终端参数应答失败:{}", phone, resp.error().text());
    co_return "失败";
  }
  auto analysis = jt808::GenerateDataMapForAnalyze(frame.Hex(), session->LicensePlate, *resp);
  if (!analysis) {
    st.log.Errorf("终端{}的生成数据分析map失败:{}", phone, analysis.error().text());
    co_return "失败";
  }
  frame.analysis = std::move(*analysis);
  st.log.Debugf("getTerminalParamResp:{}", *resp);
  auto reply = BuildGeneralReply(*deps_.sessions, st.sessionID, frame.msg, *session);
  switch (reply.stage) {
    case ReplyStage::kBody:
      st.log.Errorf("为终端{}生成查询终端参数应答平台通用应答失败:{}", phone, reply.error.text());
      co_return "失败";
    case ReplyStage::kHeader:
      st.log.Errorf("为终端{}生成查询终端参数应答消息头失败:{}", phone, reply.error.text());
      co_return "失败";
    case ReplyStage::kComplete:
      st.log.Errorf("发往终端{}的生成查询终端参数应答消息转换失败:{}", phone, reply.error.text());
      co_return "失败";
    case ReplyStage::kDone:
      break;
  }
  auto ec = co_await WriteFrame(*st.conn, std::move(reply.frame));
  if (ec) {
    st.log.Errorf("向终端{}发送查询终端参数应答平台通用应答失败:{}", phone, NetErrorText(ec));
    co_return "失败";
  }
  st.log.Debugf("向终端{}发送查询终端参数应答平台通用应答成功", phone);
  co_return "成功";
}

asio::awaitable<void> MessageHandler::EndConnection(ConnState& st, const std::string& reason) {
  st.log.Errorf("sessionID为{}的终端连接断开:{}", st.sessionID, reason);
  auto session = deps_.sessions->GetBySessionID(st.sessionID);
  if (!session) {
    st.log.Errorf("终端{}发来消息,但是该终端尚未注册或鉴权:{}", st.sessionID, session.error().text());
  } else {
    const std::string& phone = session->MobileNumber;
    auto device = deps_.tables->MobileDeviceMapping()->Load(phone);
    auto newer = deps_.sessions->GetByMobileNumber(phone);
    if (!device) {
      st.log.Errorf("缓存中获取终端{}失败", phone);
    } else if (newer && newer->ID != st.sessionID) {
      // The terminal is already back on a newer connection: it is not offline.
      st.log.Infof("终端{}已在新的连接上(sessionID为{}),不写离线状态", phone, newer->ID);
    } else {
      const auto& d = **device;
      std::vector<runtime::Field> fields;
      fields.push_back(MakeField("online", false));
      auto status = co_await AsyncWritePoints(
          app_, st.ctx, MakePoint(d.DeviceConfig.Settings.Model, d.Id, fields), use_awaitable);
      if (!status) {
        st.log.ErrorContext(logging::NewErrorContext(common::Context(), status.error()),
                            "存设备在线状态: 表={},设备={}. 存在线状态失败", session->Table, phone);
        app_.LogError(session->Table, phone, fmt::format("存在线状态:{}", status.error().text()));
      }
    }
  }
  // The session-removal step runs once the handler has stopped reading.
  auto removed = deps_.sessions->RemoveBySessionID(st.sessionID);
  if (!removed) st.log.Errorf("删除sessionID为{}的session失败:{}", st.sessionID, removed.error().text());
  deps_.splitCache->Remove(st.connectUid);
  st.conn->Close();
}

}  // namespace terminal
