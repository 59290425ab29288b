#pragma once

// What the connection handler and its message flows share: the state of one
// connection, the frame being handled, and the steps every flow ends with
// (answer the terminal, publish a point).

#include <asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/context.h"
#include "common/encoding.h"
#include "jt808/analyze.h"
#include "jt808/location.h"
#include "jt808/message.h"
#include "jt808/stream_decoder.h"
#include "jt808/sub_packages.h"
#include "logging/logger.h"
#include "logging/rate_limit.h"
#include "metrics/metrics.h"
#include "runtime/entity.h"
#include "terminal/command_waiters.h"
#include "terminal/message_handler.h"

namespace terminal {

struct MessageHandler::ConnState {
  common::Context ctx;  // the accept loop's context: logging fields only, never ends
  logging::Logger log;
  std::shared_ptr<Connection> conn;
  std::string connectUid;
  std::string sessionID;
  jt808::ConnectionDecoder decoder;
  jt808::SubPackageJoiner subPackages;  // messages the terminal split, until whole
  bool authenticated = false;           // an authentication on this connection succeeded
  // The terminal that logged out on this connection and has not authenticated
  // again: its vehicle stays online until the connection ends.
  struct LoggedOut {
    std::string phone;
    std::string plate;
    std::string table;
  };
  std::optional<LoggedOut> loggedOut{};
  // The vehicle this connection claimed in the group (empty: none).
  std::string claimedVehicle{};
  std::shared_ptr<CommandWaiters> waiters = std::make_shared<CommandWaiters>();
  // Error lines a stranger's bytes can cause, at most 20 per 10 s per connection.
  logging::LocalRateLimiter errorLines{20, std::chrono::seconds(10)};

  // An error line about what the terminal sent, within the connection's
  // budget; the first line after a suppressed run says how many were left out.
  template <typename... Args>
  void LimitedError(fmt::format_string<Args...> f, Args&&... args) {
    auto allowed = errorLines.Allow();
    if (!allowed) return;
    if (*allowed > 0) log.Errorf("sessionID为{}的终端另有{}行错误日志未记录", sessionID, *allowed);
    log.Errorf(f, std::forward<Args>(args)...);
  }
};

struct MessageHandler::Frame {
  std::size_t index = 0;
  common::Bytes raw;  // as split: marks included, still escaped
  jt808::Message msg;
  jt808::AnalyzeMap analysis;

  // The frame as lowercase hexadecimal text, made on first use (only lines
  // that print it ask for it).
  const std::string& Hex() {
    if (!hex_) hex_ = common::HexEncode(raw);
    return *hex_;
  }

 private:
  std::optional<std::string> hex_;
};

// The log texts of one reply: the failure of each stage that can fail and the
// debug line once it was written. Each takes the terminal ("%s"), the failures
// also the error text.
struct ReplyTexts {
  const char* body;    // building the body failed
  const char* header;  // heading it failed (no authenticated session, bad phone number, ...)
  const char* write;   // writing it failed
  const char* sent;    // written (a second "{}" takes the outcome's detail)
};

// What a flow leaves for the handler: the result text of the summary line
// and, when the terminal is answered, the frame and how to log its writing.
struct Outcome {
  std::string result;
  std::optional<common::Bytes> reply;
  const ReplyTexts* texts = nullptr;
  std::string who;     // the terminal named in the reply's lines
  std::string detail;  // the second value of the written line, when it has one

  static Outcome Text(std::string result) {
    Outcome o;
    o.result = std::move(result);
    return o;
  }
  static Outcome Done() { return Text("成功"); }
  static Outcome Failed() { return Text("失败"); }
  static Outcome Answer(common::Bytes frame, const ReplyTexts& texts, std::string who) {
    Outcome o = Done();
    o.reply = std::move(frame);
    o.texts = &texts;
    o.who = std::move(who);
    return o;
  }
};

// A refused registration or authentication: one warning naming the phone, the
// plate and the reason (also as the fields "phone", "plate" and "reason"),
// counted by reason. `what` is "注册" or "鉴权".
void LogRefusal(const logging::Logger& log, std::string_view what, const std::string& phone,
                const std::string& plate, metrics::Refusal reason);

// The heartbeat's reply lines, also used for batch uploads.
extern const ReplyTexts kHeartbeatReplyTexts;

// Which platform failure lines a published point gets.
enum class PointKind : std::uint8_t {
  kData,    // "存设备数据点: ..." / "存数据点:%v"
  kOnline,  // "存设备在线状态: ..." / "存在线状态:%v"
};

// The data point fields of one position: 35, or 36 with the reply serial number.
std::vector<runtime::Field> PositionFields(const jt808::TerminalPos& pos, bool withRespSerial);

// The fields of a data point as a JSON object (a command's answer to the platform).
nlohmann::json FieldsJson(const std::vector<runtime::Field>& fields);

// `s` without its NUL bytes (padding of fixed-width text fields).
std::string WithoutNul(std::string s);

// The text of a failed read or write, as operators know it.
std::string NetErrorText(const std::error_code& ec);

// A data point of `fields` for `table`/`id` (no cid, no field types; no time unless given).
runtime::Point MakePoint(std::string table, std::string id, std::vector<runtime::Field> fields,
                         std::int64_t unixMilli = 0);
runtime::Field MakeField(std::string name, runtime::Value value);

// Go-style map text: map[k1:v1 k2:v2].
std::string FormatAnalysisMap(const jt808::AnalyzeMap& m);
// `msg` with the authentication code in its body masked (for log lines).
jt808::Message MaskAuthMessage(const jt808::Message& msg);
// `bytes` with every occurrence of `secret` masked after its first two characters.
common::Bytes MaskSecretInBytes(common::Bytes bytes, std::string_view secret);
// Go-style byte list: [1 2 3].
std::string FormatBytes(const common::Bytes& bytes);

}  // namespace terminal
