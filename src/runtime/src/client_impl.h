#pragma once

#include <grpcpp/grpcpp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "driver.grpc.pb.h"
#include "grpc_h2.h"
#include "grpc_tls.h"
#include "logging/logger.h"
#include "runtime/call_home.h"
#include "runtime/client.h"
#include "task_pool.h"

namespace runtime {

// One call in flight: lets the connection's close and the caller's context
// cancel it, for as long as it has not finished.
class CallCancel final {
 public:
  explicit CallCancel(grpc::ClientContext* call) : call_(call) {}
  void Cancel() {
    std::lock_guard lock(mu_);
    if (call_ != nullptr) call_->TryCancel();
  }
  // After this the call may be destroyed; Cancel does nothing any more.
  void Disarm() {
    std::lock_guard lock(mu_);
    call_ = nullptr;
  }

 private:
  std::mutex mu_;
  grpc::ClientContext* call_;
};

// One dialled connection to the driver service and the calls made on it: the
// gRPC channel, and the lean HTTP/2 channel of the record updates. Closing it
// cancels every call still running on either and fails every later one.
class Connection final {
 public:
  Connection(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<H2Channel> updates,
             H2ChannelOptions options);

  grpc::Channel& channel() { return *channel_; }
  driver::DriverService::Stub& stub() { return *stub_; }
  H2Channel& updates() { return *updates_; }
  // The record update channel bound to `home`'s io_context, made on first use;
  // nullptr once this connection or the home is closed.
  std::shared_ptr<H2Channel> HomeChannel(PlatformCallHome& home);

  // Registers a call; false when the connection is closed already.
  bool Track(const std::shared_ptr<CallCancel>& call);
  void Untrack(const std::shared_ptr<CallCancel>& call);
  void Close();
  bool closed() const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
  std::shared_ptr<H2Channel> updates_;
  const H2ChannelOptions options_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_set<std::shared_ptr<CallCancel>> calls_;
  // One per home that has made a record update on this connection.
  struct HomeEntry {
    std::uint64_t home;
    std::shared_ptr<H2Channel> channel;
  };
  std::vector<HomeEntry> homes_;
};

// Ties one gRPC call to a connection and a request context: cancelled when
// either ends, released when the scope ends.
class CallScope final {
 public:
  CallScope(std::shared_ptr<Connection> conn, grpc::ClientContext& call, const common::Context& ctx);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // False when the connection was closed before the call could start.
  bool usable() const { return usable_; }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<CallCancel> cancel_;
  common::Context ctx_;
  std::uint64_t on_cancel_ = 0;
  bool usable_ = false;
};

// Streams a healthy session holds open.
inline constexpr int kTotalStream = 7;

// The unary calls that take a Request document.
enum class UnaryMethod { kEvent, kCommandLog, kUpdateTableData };

// Waits `d`, or less when `ctx` is cancelled first; false when it was.
bool SleepFor(const common::Context& ctx, std::chrono::milliseconds d);

// The configured message limit (MiB) in bytes, capped at what gRPC takes.
int MessageLimitBytes(int limit_mib);
// Turns a finished unary call into the result bytes or the error.
common::Result<std::string> ResponseResult(const grpc::Status& status, driver::Response& resp);

// The error of a call on a connection that is closing or was never made.
common::Error ClosingError();
common::Error NotConnectedError();

class Client::Impl {
 public:
  Impl(App& app, Driver& driver, std::shared_ptr<DeviceTables> tables);
  ~Impl();

  void StartLoop();
  void Stop();

  // One session round: dial, streams, health check until broken, close.
  common::Status run(const common::Context& ctx);
  common::Status connDriver(const common::Context& ctx);
  void healthCheck(const common::Context& ctx);
  common::Result<driver::HealthCheckResponse> healthRequest(const common::Context& ctx);
  // Starts the seven stream workers of a round; they end once `ctx` is cancelled.
  std::vector<std::thread> startSteam(const common::Context& ctx);
  void close(const common::Context& ctx);

  std::shared_ptr<Connection> conn() const { return conn_.load(); }

  // Unary calls. UpdateTableDataAsync goes over the connection's HTTP/2
  // channel unless its context can be cancelled or driverGrpc.updates.http2
  // is off (then over gRPC).
  common::Result<std::string> Unary(const common::Context& ctx, UnaryMethod method, std::string data);
  void UpdateTableDataAsync(const common::Context& ctx, std::string data, CallDone done);
  common::Result<std::string> FindTableData(const common::Context& ctx, const std::string& table,
                                            const std::string& id);

  std::atomic<std::int32_t> streamCount{0};

  // The driver's own stop has begun: streams that end now end because of it.
  bool stopping() const { return stopping_.load(); }
  // A configuration push has been applied by the driver.
  void Configured() { configured_.store(true); }

  // The life of stream `index` (0..6), for the stream-count check: its
  // worker starts, it opens, it ends.
  void StreamStarting(int index);
  void StreamUp(int index);
  void StreamDown(int index);
  // Streams that have not been open for at least `d`, counted from `not_before` at the earliest.
  int StreamsDownLongerThan(std::chrono::steady_clock::duration d,
                            std::chrono::steady_clock::time_point not_before) const;

 private:
  // Per stream, steady-clock ticks: since when it has not been working, and when it last opened.
  std::array<std::atomic<std::int64_t>, kTotalStream> down_since_{};
  std::array<std::atomic<std::int64_t>, kTotalStream> up_since_{};
  std::array<std::atomic<bool>, kTotalStream> open_{};

  // Runs the worker of stream `index` (0..6) until `ctx` is cancelled.
  void StreamWorker(int index, const common::Context& ctx);
  // Until the first configuration push, says so once a minute with the platform's address.
  void AwaitConfigurationLines(const common::Context& ctx);

  void UpdateTableDataOverGrpc(const std::shared_ptr<Connection>& c, const common::Context& ctx,
                               std::string data, CallDone done);

  // First, so that it is destroyed last: the HTTP/2 channels' sockets and
  // timers live on its io_context.
  H2IoThread updates_io_;
  App& app_;
  Driver& driver_;
  std::shared_ptr<DeviceTables> tables_;
  // The platform link's TLS, read at the loop's start (nullptr: off), or why
  // it could not be: then no dial is made.
  std::shared_ptr<const PlatformTls> tls_;
  bool tls_failed_ = false;
  std::mutex lock_;  // dialling and closing
  std::atomic<std::shared_ptr<Connection>> conn_;
  std::mutex clean_mu_;
  common::CancelFunc clean_;
  std::thread loop_;
  std::thread waiting_;  // AwaitConfigurationLines
  std::atomic<bool> stopping_{false};
  std::atomic<bool> configured_{false};
  TaskPool pool_;
};

// The loop context's fields: the module "运行驱动" and the group when set.
common::Context LoopContext();

// The driver service's address as dialled, "host:port", for log lines.
std::string PlatformAddress();
// `log` with the driver service's address attached as the field "address".
logging::Logger WithPlatformAddress(const logging::Logger& log);

}  // namespace runtime
