#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/context.h"
#include "jt808/message.h"
#include "jt808/splitter.h"
#include "runtime/driver.h"
#include "terminal/connection.h"
#include "terminal/device_tables.h"
#include "terminal/session_manager.h"

namespace terminal {

// Bytes of one read at most.
inline constexpr std::size_t kReadBufferSize = 20000;
// Reads shorter than this are dropped before anything looks at them.
inline constexpr std::size_t kMinReadSize = 12;

// What every connection of one accept loop shares.
struct HandlerDeps {
  std::shared_ptr<DeviceTables> tables;
  std::shared_ptr<SessionManager> sessions;
  jt808::ByteFlowCacheMapping* splitCache = nullptr;  // the partial-frame cache
  std::chrono::milliseconds idleTimeout{0};           // 0: no read idle time-out
};

// Serves terminal connections: reads, splits, decodes and dispatches their
// messages and answers them. One per configuration push, shared by the
// connections of that push's accept loop.
class MessageHandler final : public std::enable_shared_from_this<MessageHandler> {
 public:
  MessageHandler(runtime::App& app, HandlerDeps deps);

  // Serves `conn` until a read fails, then marks the vehicle offline, removes
  // the session and closes the connection. Runs on the connection's strand.
  asio::awaitable<void> HandleConn(common::Context ctx, std::shared_ptr<Connection> conn,
                                   std::string connectUid);

  runtime::App& Dg() { return app_; }

 private:
  struct ConnState;
  struct Frame;

  void DropStalePartial(ConnState& st, std::span<const std::uint8_t> chunk);
  std::span<const std::uint8_t> DropNoise(ConnState& st, std::span<const std::uint8_t> chunk);
  asio::awaitable<void> ProcessFrame(ConnState& st, Frame& frame);
  asio::awaitable<void> EndConnection(ConnState& st, const std::string& reason);
  // The session of the connection when it exists and is authenticated; logs and
  // gives nothing otherwise (the message then gets no reply).
  std::optional<Session> CheckSession(ConnState& st, const jt808::Message& msg, bool heartbeat);
  asio::awaitable<std::string> ReplyHeartbeat(ConnState& st, Frame& frame, const Session& session);

  // Flows; each returns the result text of the summary line.
  asio::awaitable<std::string> HandleTerminalCommonResp(ConnState& st, Frame& frame);
  asio::awaitable<std::string> HandleHeartbeat(ConnState& st, Frame& frame);
  asio::awaitable<std::string> HandleGetTerminalParamResp(ConnState& st, Frame& frame);
  asio::awaitable<std::string> HandleRegister(ConnState& st, Frame& frame);
  asio::awaitable<std::string> HandleAuth(ConnState& st, Frame& frame);
  asio::awaitable<std::string> HandleLogout(ConnState& st, Frame& frame);
  asio::awaitable<std::string> HandleLocation(ConnState& st, Frame& frame);
  asio::awaitable<std::string> HandleBatchLocation(ConnState& st, Frame& frame);

  runtime::App& app_;
  HandlerDeps deps_;
};

}  // namespace terminal
