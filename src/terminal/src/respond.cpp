// The steps every message flow ends with: answering the terminal and
// publishing a point, each logging its own failures.

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>

#include "flow.h"
#include "jt808/common_response.h"
#include "jt808/frame.h"
#include "jt808/message_ids.h"
#include "metrics/metrics.h"
#include "terminal/platform_calls.h"

namespace terminal {

namespace {

// Failed points, process-wide: while the broker is away every report fails,
// and one line a second (with the count of those left out) says as much.
logging::RateLimiter g_pointFailureLines(1, std::chrono::seconds(1));
// Separate from the limiter above, so a flood of failed data points cannot use up the line that
// reports a failed online state.
logging::RateLimiter g_onlineFailureLines(1, std::chrono::seconds(1));

// The text of a refusal's reason, as the operator reads it.
const char* RefusalText(metrics::Refusal reason) {
  switch (reason) {
    case metrics::Refusal::kVehicleRegistered:
      return "车辆已经注册";
    case metrics::Refusal::kVehicleNotFound:
      return "车辆未找到";
    case metrics::Refusal::kTerminalRegistered:
      return "终端已经注册";
    case metrics::Refusal::kTerminalNotFound:
    case metrics::Refusal::kUnknownTerminal:
      return "终端未找到";
    case metrics::Refusal::kNotRegistered:
      return "终端未注册或已注销";
    case metrics::Refusal::kWrongCode:
      return "鉴权码错误";
    // Named rather than caught by a default label, so a compiler that checks enum switches can
    // point out a reason added later without a text.
    case metrics::Refusal::kCount:
      break;
  }
  return "其他";
}

}  // namespace

void LogRefusal(const logging::Logger& log, std::string_view what, const std::string& phone,
                const std::string& plate, metrics::Refusal reason) {
  metrics::TerminalRefused(reason);
  log.WithField("phone", phone, "plate", plate, "reason", metrics::RefusalLabel(reason))
      .Warnf("终端{}{}被拒绝: 车牌={},原因={}", phone, what, plate, RefusalText(reason));
}

// Builds the success answer but does not send it; nullopt means the failure is already logged. A
// non-null proposed session replaces the stored one inside HeadFrame, and only if the frame could
// be encoded.
std::optional<common::Bytes> MessageHandler::GeneralReply(ConnState& st, const jt808::Message& received,
                                                          const Session* proposed, const ReplyTexts& texts,
                                                          const std::string& who) {
  auto body = jt808::HandleTerminalCommonUseResp(received, jt808::MSG_SUCCESS);
  if (!body) {
    st.log.Errorf(fmt::runtime(texts.body), who, body.error().text());
    return std::nullopt;
  }
  // HeadFrame calls the encoder during its update of the session, so the serial in the frame is
  // the one the session holds, and it advances only after encoding succeeds.
  auto frame = deps_.sessions->HeadFrame(st.sessionID, proposed, [&](std::uint16_t serial) {
    return jt808::EncodeFrame(jt808::ReplyHead(received, jt808::PLATFORM_COMMONUSERESP, serial), *body);
  });
  if (!frame) {
    st.log.Errorf(fmt::runtime(texts.header), who, frame.error().text());
    return std::nullopt;
  }
  return std::move(*frame);
}

// Needs outcome.reply to be set, since it is dereferenced unchecked. The reply is used up whether
// or not the send succeeds, so a second call needs a new frame.
asio::awaitable<bool> MessageHandler::Respond(ConnState& st, Outcome& outcome) {
  // as_tuple delivers the error as a value; plain use_awaitable would throw and skip the logging
  // below.
  auto [ec] = co_await st.conn->AsyncSend(std::move(*outcome.reply),
                                          asio::experimental::as_tuple(asio::use_awaitable));
  // Moving out of an optional leaves it engaged, so without the reset it would still look like a
  // pending reply.
  outcome.reply.reset();
  if (ec) {
    st.log.Errorf(fmt::runtime(outcome.texts->write), outcome.who, NetErrorText(ec));
    co_return false;
  }
  st.log.Debugf(fmt::runtime(outcome.texts->sent), outcome.who, outcome.detail);
  co_return true;
}

// table and phone are references read after the suspension, so the caller must keep them alive
// until the await completes.
asio::awaitable<bool> MessageHandler::Publish(ConnState& st, runtime::Point point, PointKind kind,
                                              const std::string& table, const std::string& phone) {
  const auto start = std::chrono::steady_clock::now();
  auto status = co_await AsyncWritePoints(app_, st.ctx, std::move(point), asio::use_awaitable);
  metrics::PointDone(std::chrono::steady_clock::now() - start, static_cast<bool>(status));
  if (status) co_return true;
  PointFailed(st, kind, table, phone, status.error());
  co_return false;
}

// Only the log line is rate limited; app_.LogError runs for each failure.
void MessageHandler::PointFailed(ConnState& st, PointKind kind, const std::string& table, const std::string& phone,
                                 const common::Error& error) {
  const auto errCtx = logging::NewErrorContext(common::Context(), error);
  const bool online = kind == PointKind::kOnline;
  if (auto omitted = (online ? g_onlineFailureLines : g_pointFailureLines).Allow()) {
    // The lines left out since the last one are counted on the next.
    const logging::Logger log = *omitted > 0 ? st.log.WithField("omitted", *omitted) : st.log;
    if (online) {
      log.ErrorContext(errCtx, "存设备在线状态: 表={},设备={}. 存在线状态失败", table, phone);
    } else {
      log.ErrorContext(errCtx, "存设备数据点: 表={},设备={}. 存数据点失败", table, phone);
    }
  }
  app_.LogError(table, phone, std::string(online ? "存在线状态:" : "存数据点:") + error.text());
}

// A later field with the same ID overwrites an earlier one, and an empty list gives {} rather than
// null.
nlohmann::json FieldsJson(const std::vector<runtime::Field>& fields) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& f : fields) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // These alternatives are written as null, which keeps the field's key visible in the
          // output.
          if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, runtime::ValueRef> ||
                        std::is_same_v<T, common::Bytes>) {
            out[f.Tag.ID] = nullptr;
          } else {
            out[f.Tag.ID] = v;
          }
        },
        f.Value.variant());
  }
  return out;
}

// Removes NULs anywhere, not just trailing padding: the bytes A 0 B 0 0 become "AB".
std::string WithoutNul(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return s;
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

// Entries follow the map's own iteration order: a=1 and b=2 give "map[a:1 b:2]", an empty map
// "map[]".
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

// Works on a copy and leaves the first two bytes of the code readable. With VersionFlag 1 and a
// length byte of 6, from is 1 and to is 7, so indexes 3 to 6 are starred and what follows the code
// stays.
jt808::Message MaskAuthMessage(const jt808::Message& msg) {
  jt808::Message out = msg;
  std::size_t from = 0;
  std::size_t to = out.MessageBody.size();
  if (out.VersionFlag == 1 && !out.MessageBody.empty()) {
    from = 1;  // the length byte
    // The length byte comes from the terminal and may exceed the body: 200 in a 5-byte body is cut
    // to 5, which keeps the loop in bounds.
    to = std::min<std::size_t>(to, 1 + out.MessageBody[0]);
  }
  for (std::size_t i = from + 2; i < to; ++i) out.MessageBody[i] = '*';
  // The hex text is a second copy of the body and must be rebuilt after the masking, or it would
  // still spell out the code.
  out.MessageBodyHex = common::HexEncode(out.MessageBody);
  return out;
}

common::Bytes MaskSecretInBytes(common::Bytes bytes, std::string_view secret) {
  if (secret.size() <= 2 || bytes.size() < secret.size()) return bytes;
  auto it = bytes.begin();
  while (true) {
    // char may be signed, so the cast is what lets secret bytes of 0x80 and above match.
    it = std::search(it, bytes.end(), secret.begin(), secret.end(),
                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (it == bytes.end()) break;
    std::fill(it + 2, it + static_cast<std::ptrdiff_t>(secret.size()), static_cast<std::uint8_t>('*'));
    // Resumes behind the match, so the search moves forward even when the secret itself contains
    // stars.
    it += static_cast<std::ptrdiff_t>(secret.size());
  }
  return bytes;
}

std::string FormatBytes(const common::Bytes& bytes) { return fmt::format("[{}]", fmt::join(bytes, " ")); }

}  // namespace terminal
