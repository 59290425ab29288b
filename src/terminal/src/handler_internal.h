#pragma once

// Pieces shared by the connection handler and its flows.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/context.h"
#include "common/encoding.h"
#include "jt808/analyze.h"
#include "jt808/message.h"
#include "logging/logger.h"
#include "runtime/entity.h"
#include "terminal/message_handler.h"

namespace terminal {

struct MessageHandler::ConnState {
  common::Context ctx;  // the accept loop's context: logging fields only, never ends
  logging::Logger log;
  std::shared_ptr<Connection> conn;
  std::string connectUid;
  std::string sessionID;
};

struct MessageHandler::Frame {
  std::size_t index = 0;
  common::Bytes raw;  // as split: marks included, still escaped
  jt808::Message msg;
  jt808::AnalyzeMap analysis;

  // The frame as lowercase hexadecimal text, made on first use.
  const std::string& Hex() {
    if (!hex_) hex_ = common::HexEncode(raw);
    return *hex_;
  }

 private:
  std::optional<std::string> hex_;
};

// Where building a reply stopped.
enum class ReplyStage { kDone, kBody, kHeader, kComplete };

// A reply frame, or the stage that failed and why.
struct BuiltReply {
  ReplyStage stage = ReplyStage::kDone;
  common::Error error;
  common::Bytes frame;
};

// The platform general reply (0x8001, result 0) to `received` on the session
// `session` (the flow's copy): the header takes the session's serial number,
// which is advanced and stored as one step.
BuiltReply BuildGeneralReply(SessionManager& sessions, const std::string& sessionID,
                             const jt808::Message& received, const Session& session);

// Writes one whole frame through the connection's outbox.
inline asio::awaitable<std::error_code> WriteFrame(Connection& conn, common::Bytes frame) {
  auto [ec] = co_await conn.AsyncSend(std::move(frame), asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The text of a failed read or write, as operators know it.
std::string NetErrorText(const std::error_code& ec);

// A data point of `fields` for `table`/`id` (no time, no cid, no field types).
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
