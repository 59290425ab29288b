#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "cluster/membership.h"
#include "common/context.h"
#include "jt808/message.h"
#include "jt808/stream_decoder.h"
#include "logging/logger.h"
#include "runtime/driver.h"
#include "terminal/attachment_store.h"
#include "terminal/connection.h"
#include "terminal/device_tables.h"
#include "terminal/session_manager.h"

namespace terminal {

// Bytes of one read at most.
inline constexpr std::size_t kReadBufferSize = 20000;

struct Outcome;
struct ReplyTexts;
enum class PointKind : std::uint8_t;

// What every connection of one accept loop shares.
struct HandlerDeps {
  std::shared_ptr<DeviceTables> tables;
  std::shared_ptr<SessionManager> sessions;
  std::shared_ptr<AttachmentStore> attachments;
  std::chrono::milliseconds idleTimeout{0};          // 0: no read idle time-out
  std::chrono::milliseconds authTimeout{0};          // 0: a connection may stay unauthenticated
  std::chrono::milliseconds platformTimeout{10000};  // deadline of the platform calls a message makes
  jt808::DecoderLimits decoder;
  // The group of instances this driver belongs to; nullptr when it runs alone.
  std::shared_ptr<cluster::Membership> group;
};

// Serves terminal connections: reads, decodes and dispatches their messages
// and answers them. One per configuration push, shared by the connections of
// that push's accept loop. The flows live in files of their own (flow_*.cpp);
// this class keeps the read loop, the dispatch and the steps they share.
class MessageHandler final : public std::enable_shared_from_this<MessageHandler> {
 public:
  MessageHandler(runtime::App& app, HandlerDeps deps);

  // Serves `conn` until a read fails, then marks the vehicle offline, removes
  // the session and closes the connection. Runs on the connection's strand.
  // `log` carries the fields of `ctx` (shared by the connections of one push).
  asio::awaitable<void> HandleConn(common::Context ctx, logging::Logger log, std::shared_ptr<Connection> conn,
                                   std::string connectUid);

  runtime::App& Dg() { return app_; }

  // Completes the attachment files that got no data for the idle time-out:
  // writes them, logs each and publishes a point for its vehicle. Any thread.
  void SweepAttachments(const common::Context& ctx);

 private:
  struct ConnState;
  struct Frame;

  // The state of a new connection, with its session ID (empty when none could be made).
  ConnState NewConnState(common::Context ctx, logging::Logger log, std::shared_ptr<Connection> conn,
                         std::string connectUid);
  void LogNotice(ConnState& st, const jt808::StreamNotice& notice);
  // Handles what one read brought: frames, attachment data and notices, in order.
  asio::awaitable<void> ProcessRead(ConnState& st, std::span<const std::uint8_t> read);
  asio::awaitable<void> ProcessFrame(ConnState& st, Frame& frame);
  asio::awaitable<Outcome> Dispatch(ConnState& st, Frame& frame);
  // Keeps a package of a message the terminal split; true, with the joined
  // message in `frame`, once the last package arrived.
  asio::awaitable<bool> JoinSubPackage(ConnState& st, Frame& frame);
  // `ordinary`: the peer closed, reset or went silent (an information line, not an error).
  asio::awaitable<void> EndConnection(ConnState& st, const std::string& reason, bool ordinary);

  // The session of the connection when it exists and is authenticated; logs and
  // gives nothing otherwise (the message then gets no reply).
  std::optional<Session> CheckSession(ConnState& st, const jt808::Message& msg, bool heartbeat);
  // The platform general reply (0x8001, result 0) to `received`, headed with
  // the session's serial number; `proposed` is the record to store with it
  // (nullptr: the stored one). Logs a failed stage and gives nothing then.
  std::optional<common::Bytes> GeneralReply(ConnState& st, const jt808::Message& received,
                                            const Session* proposed, const ReplyTexts& texts,
                                            const std::string& who);
  // Writes the frame of `outcome` and logs how that went; false when it failed.
  asio::awaitable<bool> Respond(ConnState& st, Outcome& outcome);
  // Publishes `point`; on failure logs it, sends the platform log line and gives false.
  asio::awaitable<bool> Publish(ConnState& st, runtime::Point point, PointKind kind, const std::string& table,
                                const std::string& phone);
  // The lines of a point that could not be stored: the process log (at most
  // one line a second per kind, counting those left out) and the platform's.
  void PointFailed(ConnState& st, PointKind kind, const std::string& table, const std::string& phone,
                   const common::Error& error);

  // Message flows (flow_*.cpp).
  asio::awaitable<Outcome> HandleHeartbeat(ConnState& st, Frame& frame);
  asio::awaitable<Outcome> HandleTerminalCommonResp(ConnState& st, Frame& frame);
  asio::awaitable<Outcome> HandleGetTerminalParamResp(ConnState& st, Frame& frame);
  asio::awaitable<Outcome> HandleRegister(ConnState& st, Frame& frame);
  asio::awaitable<Outcome> HandleAuth(ConnState& st, Frame& frame);
  asio::awaitable<Outcome> HandleLogout(ConnState& st, Frame& frame);
  asio::awaitable<Outcome> HandleLocation(ConnState& st, Frame& frame);
  asio::awaitable<Outcome> HandleBatchLocation(ConnState& st, Frame& frame);
  asio::awaitable<Outcome> HandleWarnFileInfo(ConnState& st, Frame& frame);
  asio::awaitable<Outcome> HandleWarnFileAnnounce(ConnState& st, Frame& frame);
  asio::awaitable<Outcome> HandleWarnFileUploadFinish(ConnState& st, Frame& frame);
  void HandleAttachmentData(ConnState& st, jt808::AttachmentData& data);
  // Logs a file taken out of the store and gives the point announcing it, if any.
  std::optional<runtime::Point> FinishedFilePoint(logging::Logger& log, const FinishedFile& file);

  runtime::App& app_;
  HandlerDeps deps_;
};

}  // namespace terminal
