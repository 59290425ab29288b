#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cluster/membership.h"
#include "common/context.h"
#include "common/result.h"
#include "logging/logger.h"
#include "runtime/call_home.h"
#include "runtime/driver.h"
#include "runtime/live_sessions.h"
#include "terminal/attachment_store.h"
#include "terminal/device_tables.h"
#include "terminal/models.h"
#include "terminal/session_manager.h"

namespace terminal {

class MessageHandler;

// Settings of the terminal listener and its connections.
struct DriverOptions {
  std::string Host;  // empty: every local address
  int Port = 58081;
  std::size_t IoThreads = 0;                        // 0: half the cores, at least one
  std::chrono::milliseconds IdleTimeout{0};         // 0: no read idle time-out
  std::chrono::milliseconds AuthTimeout{0};         // 0: a connection may stay unauthenticated
  std::chrono::milliseconds WriteTimeout{0};        // 0: a write may wait for ever
  std::size_t MaxConnections = 0;                   // 0: the descriptor limit less a reserve
  std::size_t OutboxLimit = 64;                     // frames waiting per connection
  std::chrono::milliseconds AcceptBackoff{100};     // after a temporary accept failure
  AttachmentLimits Attachments;                     // alarm attachment files
  std::chrono::milliseconds CommandTimeout{10000};  // how long a command waits for the terminal's answer
  std::chrono::milliseconds SweepPeriod{1000};      // how often idle attachment files are looked for
  // Called when the listener itself fails for good; the default ends the process.
  std::function<void(const common::Error&)> OnListenerFailed;
};

// The options of the process configuration: "server.*" and "attachments.*".
DriverOptions OptionsFromConfig();

// The JT/T 808 driver: the terminal listener, the device tables built from
// every configuration push, the accept loops and the connections they serve.
class JT808Driver final : public runtime::Driver {
 public:
  // Opens the listener; fails when it cannot be opened.
  static common::Result<std::unique_ptr<JT808Driver>> Create(DriverOptions options);
  ~JT808Driver() override;

  common::Result<nlohmann::json> BatchRun(const common::Context& ctx, runtime::App& app,
                                          const runtime::BatchCommand& command) override;
  common::Result<nlohmann::json> Debug(const common::Context& ctx, runtime::App& app,
                                       const common::Bytes& data) override;
  common::Result<nlohmann::json> HttpProxy(const common::Context& ctx, runtime::App& app,
                                           const std::string& type,
                                           const std::map<std::string, std::vector<std::string>>& headers,
                                           const common::Bytes& body) override;
  common::Result<nlohmann::json> Run(const common::Context& ctx, runtime::App& app,
                                     const runtime::Command& command) override;
  common::Result<std::string> Schema(const common::Context& ctx, runtime::App& app) override;
  common::Status Start(const common::Context& ctx, runtime::App& app, const common::Bytes& config) override;
  common::Status Stop(const common::Context& ctx, runtime::App& app) override;
  common::Result<nlohmann::json> WriteTag(const common::Context& ctx, runtime::App& app,
                                          const runtime::Command& command) override;

  // Makes the connection handler for `app` and starts one more accept loop; the
  // loop keeps the values of `ctx` for its log lines but not its end.
  common::Status ReadRun(const common::Context& ctx, runtime::App& app);

  // Sends the one command of `device` (its only DeviceConfig.Commands entry)
  // to the vehicle's terminal and waits for the terminal's answer; gives the
  // answer. `user` is the command's issuer.
  common::Result<nlohmann::json> SendCommand(const models::Device& device, const models::UserInfo& user);

  // Joins the group of driver instances `group` (nullptr: runs alone). Set
  // before the first Start; without it Start takes the process's group, if any.
  void SetGroup(std::shared_ptr<cluster::Membership> group);

  // The port the listener is bound to.
  std::uint16_t Port() const { return port_; }
  // The address and port the listener took: "[::]:58081", "0.0.0.0:58081" or "127.0.0.1:58081".
  const std::string& ListenAddress() const { return listenAddress_; }
  // The runtime's App stored by the last Start, or nullptr.
  runtime::App* Dg() const { return dg_.load(); }
  DeviceTables& Tables() { return *tables_; }
  SessionManager& Sessions() { return *sessions_; }
  AttachmentStore& Attachments() { return *attachments_; }
  // Accept loops running.
  int AcceptLoops() const { return loops_.load(); }
  // Terminal connections open now.
  std::size_t OpenConnections() {
    std::lock_guard lock(connsMu_);
    return conns_.size();
  }
  // The open connections with their sessions, copied; no I/O (live_sessions.cpp).
  std::vector<runtime::LiveSession> LiveSessions();

 private:
  explicit JT808Driver(DriverOptions options);
  common::Status Listen();
  asio::awaitable<void> AcceptLoop();
  // Serves one accepted socket with the latest handler, or closes it at once
  // when the connection limit is reached (accept strand).
  void Serve(asio::ip::tcp::socket socket);
  asio::awaitable<void> SweepLoop();
  // SendCommand with the answer awaited until `deadline`.
  common::Result<nlohmann::json> SendCommandUntil(const models::Device& device, const models::UserInfo& user,
                                                  std::chrono::steady_clock::time_point deadline);
  // What the group asks of this driver (cluster_local.cpp).
  class GroupLocal;
  void JoinGroup();

  // The io_context that the I/O thread `index` runs.
  asio::io_context& IoOf(std::size_t index) { return index == 0 ? io_ : *moreIo_[index - 1]; }
  std::size_t IoCount() const { return 1 + moreIo_.size(); }

  DriverOptions options_;
  // One io_context per I/O thread, each run by its thread alone: a
  // connection's reads, replies and timers stay on the thread it was accepted
  // onto, so that no handler hops between threads or wakes a second one.
  // io_ also serves the accept loop and the sweep.
  asio::io_context io_{1};
  std::vector<std::unique_ptr<asio::io_context>> moreIo_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> moreWork_;
  // Per io_context, the platform connections of the record updates its
  // thread makes (closed before the io_contexts are left to run out of work).
  std::vector<std::unique_ptr<runtime::PlatformCallHome>> homes_;
  std::size_t nextIo_ = 0;  // the io_context the next connection goes to (accept strand only)
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> acceptStrand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer sweepTimer_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::string listenAddress_;
  std::atomic<runtime::App*> dg_{nullptr};
  std::atomic<int> loops_{0};
  std::atomic<bool> stopping_{false};
  std::shared_ptr<DeviceTables> tables_ = std::make_shared<DeviceTables>();
  std::shared_ptr<SessionManager> sessions_ = std::make_shared<SessionManager>();
  std::shared_ptr<AttachmentStore> attachments_;
  // Configuration pushes are applied one at a time, whole.
  std::mutex startMu_;
  // The handler of the latest configuration push and its context (accept strand only).
  std::shared_ptr<MessageHandler> latest_;
  common::Context latestCtx_;
  logging::Logger latestLog_;  // with the fields of latestCtx_, shared by every connection it serves
  std::size_t maxConnections_ = 0;
  // The connections served, so that the driver's end can close them first;
  // their number is what the connection limit counts.
  std::mutex connsMu_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> conns_;
  std::uint64_t liveToken_ = 0;  // the registration of LiveSessions with the endpoint
  // The group of instances (nullptr: alone), fixed at the first Start.
  std::shared_ptr<cluster::Membership> group_;
  std::shared_ptr<cluster::Local> groupLocal_;
  bool groupJoined_ = false;  // under startMu_
};

// The driver on the process configuration's port. When the listener cannot
// be opened it logs "初始化监听TCP失败:..." and ends the process.
std::unique_ptr<JT808Driver> NewJT808Driver();

// The settings schema returned to the platform.
const std::string& SettingsSchema();

}  // namespace terminal
