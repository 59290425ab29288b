#include "runtime/client.h"

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "client_impl.h"
#include "grpc_status.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "runtime/config.h"
#include "runtime/duration.h"
#include "runtime/readiness.h"

namespace runtime {
namespace {

using Clock = std::chrono::system_clock;

std::string DriverGrpcText(const DriverGrpcConfig& c) {
  return fmt::format("{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{}}}",
                     c.Host, c.Port, FormatDuration(c.Health.RequestTime), c.Health.Retry,
                     FormatDuration(c.WaitTime), FormatDuration(c.Timeout), c.Limit);
}

// Debian builds Abseil without NDEBUG, which leaves its mutex deadlock
// detection on: every lock gRPC takes then records a stack trace and updates
// a process-wide lock graph under a global lock. That is a debugging aid, not
// something a gateway should pay for on every call.
void TurnOffLockGraph() {
  static std::once_flag once;
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

}  // namespace

int MessageLimitBytes(int limit_mib) {
  constexpr std::int64_t kMiB = 1'048'576;
  std::int64_t bytes = std::max<std::int64_t>(limit_mib, 0) * kMiB;
  return static_cast<int>(std::min<std::int64_t>(bytes, INT32_MAX));
}

// Turns a finished unary call into the result bytes or the error.
common::Result<std::string> ResponseResult(const grpc::Status& status, driver::Response& resp) {
  if (!status.ok()) return common::Fail(GrpcError(status));
  if (!resp.status()) return common::Fail(common::Error(resp.info()));
  return std::move(*resp.mutable_result());
}

common::Error ClosingError() {
  return common::Error("rpc error: code = Canceled desc = grpc: the client connection is closing",
                       common::ErrorCode::kCanceled);
}

common::Error NotConnectedError() { return common::Error("grpc连接未建立"); }

bool SleepFor(const common::Context& ctx, std::chrono::milliseconds d) {
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
  };
  auto w = std::make_shared<Waker>();
  std::uint64_t id = ctx.OnCancel([w] {
    {
      std::lock_guard lock(w->mu);
      w->cancelled = true;
    }
    w->cv.notify_all();
  });
  bool cancelled;
  {
    std::unique_lock lock(w->mu);
    w->cv.wait_for(lock, d, [&] { return w->cancelled; });
    cancelled = w->cancelled;
  }
  ctx.RemoveOnCancel(id);
  return !cancelled && !ctx.Done();
}

std::string PlatformAddress() {
  const DriverGrpcConfig& c = Cfg().DriverGrpc;
  return fmt::format("{}:{}", c.Host, c.Port);
}

logging::Logger WithPlatformAddress(const logging::Logger& log) {
  return log.WithField("address", PlatformAddress());
}

common::Context LoopContext() {
  common::Context ctx = logging::NewModuleContext(common::Context(), "运行驱动");
  if (std::string group = GroupID(); !group.empty()) ctx = logging::NewGroupContext(ctx, std::move(group));
  return ctx;
}

// ---- Connection -----------------------------------------------------------

Connection::Connection(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<H2Channel> updates,
                       H2ChannelOptions options)
    : channel_(std::move(channel)),
      stub_(driver::DriverService::NewStub(channel_)),
      updates_(std::move(updates)),
      options_(std::move(options)) {}

std::shared_ptr<H2Channel> Connection::HomeChannel(PlatformCallHome& home) {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  for (const auto& e : homes_) {
    if (e.home == home.id()) return e.channel->closed() ? nullptr : e.channel;
  }
  // Channels of homes that have closed since (a terminal server stopped) go.
  std::erase_if(homes_, [](const HomeEntry& e) { return e.channel->closed(); });
  auto channel = H2Channel::Create(home.io(), options_);
  if (!home.Adopt(channel)) return nullptr;
  homes_.push_back(HomeEntry{home.id(), channel});
  return channel;
}

bool Connection::Track(const std::shared_ptr<CallCancel>& call) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  calls_.insert(call);
  return true;
}

void Connection::Untrack(const std::shared_ptr<CallCancel>& call) {
  std::lock_guard lock(mu_);
  calls_.erase(call);
}

void Connection::Close() {
  std::unordered_set<std::shared_ptr<CallCancel>> calls;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    calls.swap(calls_);
  }
  for (const auto& c : calls) c->Cancel();
  updates_->Close();
  std::vector<HomeEntry> homes;
  {
    std::lock_guard lock(mu_);
    homes.swap(homes_);
  }
  for (const auto& e : homes) e.channel->Close();
}

bool Connection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

CallScope::CallScope(std::shared_ptr<Connection> conn, grpc::ClientContext& call, const common::Context& ctx)
    : conn_(std::move(conn)), cancel_(std::make_shared<CallCancel>(&call)), ctx_(ctx) {
  if (auto deadline = ctx.deadline()) call.set_deadline(*deadline);
  usable_ = conn_->Track(cancel_);
  if (!usable_) return;
  on_cancel_ = ctx.OnCancel([c = cancel_] { c->Cancel(); });
}

CallScope::~CallScope() {
  ctx_.RemoveOnCancel(on_cancel_);
  if (usable_) conn_->Untrack(cancel_);
  cancel_->Disarm();
}

// ---- Client::Impl ---------------------------------------------------------

Client::Impl::Impl(App& app, Driver& driver, std::shared_ptr<DeviceTables> tables)
    : app_(app), driver_(driver), tables_(std::move(tables)) {}

Client::Impl::~Impl() { Stop(); }

void Client::Impl::StartLoop() {
  auto [ctx, cancel] = LoopContext().WithCancel();
  {
    std::lock_guard lock(clean_mu_);
    if (clean_ || loop_.joinable()) return;  // running already
    clean_ = cancel;
  }
  stopping_.store(false);  // a client run again after a stop
  // Certificates and keys are read once, at the start (or here, for a client
  // started on its own or again): a file that cannot be used is one error
  // line naming it, and no dial is made with half a configuration.
  const common::TLSConfig& tls = Cfg().DriverGrpc.TLS;
  auto loaded = TakePlatformTls(tls);
  tls_failed_ = !loaded;
  if (loaded) {
    tls_ = std::move(*loaded);
    if (tls_ && tls_->skip_verify) {
      WithPlatformAddress(logging::WithContext(ctx))
          .Warnf("driverGrpc.tls.insecureSkipVerify: 平台证书不作校验,连接可被冒充,仅供测试");
    }
  } else {
    WithPlatformAddress(logging::WithContext(ctx)).Errorf("平台TLS配置错误,不连接平台: {}", loaded.error().text());
  }
  loop_ = std::thread([this, ctx = ctx] {
    if (tls_failed_) {
      while (!ctx.Done()) SleepFor(ctx, std::chrono::hours(1));
      return;
    }
    while (!ctx.Done()) {
      auto wait = Cfg().DriverGrpc.WaitTime;
      if (auto s = run(ctx); !s) logging::WithContext(ctx).Errorf("{}", s.error().text());
      SleepFor(ctx, wait);
    }
  });
  waiting_ = std::thread([this, ctx = ctx] { AwaitConfigurationLines(ctx); });
}

void Client::Impl::AwaitConfigurationLines(const common::Context& ctx) {
  // Terminals are served only once the platform has pushed the vehicles: an
  // operator who sees connections go unanswered learns here why.
  constexpr auto kPeriod = std::chrono::minutes(1);
  while (!ctx.Done() && !configured_.load()) {
    logging::WithContext(ctx).Infof("等待平台推送驱动配置: 平台地址={},收到配置前不受理终端连接",
                                    PlatformAddress());
    SleepFor(ctx, kPeriod);
  }
}

void Client::Impl::Stop() {
  common::Context ctx = LoopContext();
  common::CancelFunc clean;
  {
    std::lock_guard lock(clean_mu_);
    clean = std::move(clean_);
    clean_ = nullptr;
  }
  if (!clean && !loop_.joinable()) return;  // stopped already
  logging::WithContext(ctx).Infof("停止驱动管理连接");
  stopping_.store(true);
  if (clean) clean();
  close(ctx);
  if (loop_.joinable()) loop_.join();
  if (waiting_.joinable()) waiting_.join();
}

common::Status Client::Impl::run(const common::Context& ctx) {
  if (auto s = connDriver(ctx); !s) return s;
  auto [session, cancel] = ctx.WithCancel();
  std::vector<std::thread> workers = startSteam(session);
  healthCheck(session);
  cancel();
  close(ctx);
  // The workers see the cancelled session after their stream ends with the connection.
  for (auto& w : workers) w.join();
  return common::Ok();
}

common::Status Client::Impl::connDriver(const common::Context& ctx) {
  std::lock_guard lock(lock_);
  const DriverGrpcConfig cfg = Cfg().DriverGrpc;
  common::Context dial_ctx = ctx.WithTimeout(cfg.Timeout);
  logging::WithContext(dial_ctx).Infof("连接driver: 配置={}", DriverGrpcText(cfg));
  std::string target = fmt::format("{}:{}", cfg.Host, cfg.Port);

  TurnOffLockGraph();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(MessageLimitBytes(cfg.Limit));
  args.SetMaxSendMessageSize(MessageLimitBytes(cfg.Limit));
  // Each round dials afresh: do not inherit a shared subchannel still backing off
  // from the previous round's failures.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel;
  try {
#if JT808_PLATFORM_TLS
    // Part of the gRPC library's SSL build only; without it tls_ is never set.
    if (tls_ && !tls_->target_name.empty()) args.SetSslTargetNameOverride(tls_->target_name);
#endif
    channel = grpc::CreateCustomChannel(target, tls_ ? tls_->credentials : grpc::InsecureChannelCredentials(),
                                        args);
  } catch (const std::exception& e) {
    return common::Fail(common::Errorf("grpc.Dial error: {}", e.what()));
  }
  if (!channel) return common::Fail(common::Errorf("grpc.Dial error: {}", "no channel for " + target));
  H2ChannelOptions updates;
  updates.host = cfg.Host;
  updates.port = cfg.Port;
  updates.max_receive_bytes = MessageLimitBytes(cfg.Limit);
  updates.max_send_bytes = MessageLimitBytes(cfg.Limit);
  updates.ping_interval = cfg.Updates.PingInterval;
  updates.ping_timeout = cfg.Updates.PingTimeout;
  if (tls_) updates.tls = tls_->h2;
  auto shared = H2Channel::Create(updates_io_.io(), updates);
  // Dialled now, while descriptors are to be had: the I/O threads fall back on
  // it when their own connections cannot be made.
  if (cfg.Updates.Http2) shared->Connect();
  conn_.store(std::make_shared<Connection>(std::move(channel), std::move(shared), std::move(updates)));
  return common::Ok();
}

void Client::Impl::close(const common::Context& /*ctx*/) {
  std::lock_guard lock(lock_);
  if (auto c = conn_.load()) c->Close();
}

common::Result<driver::HealthCheckResponse> Client::Impl::healthRequest(const common::Context& ctx) {
  auto c = conn();
  if (!c) return common::Fail(NotConnectedError());
  common::Context call_ctx = ctx.WithTimeout(Cfg().DriverGrpc.Health.RequestTime);
  grpc::ClientContext call;
  CallScope scope(c, call, call_ctx);
  if (!scope.usable()) return common::Fail(ClosingError());
  driver::HealthCheckRequest req;
  req.set_service(Cfg().ServiceID);
  req.set_projectid(Cfg().Project);
  req.set_driverid(Cfg().Driver.ID);
  driver::HealthCheckResponse resp;
  grpc::Status status = metrics::TimedCall(metrics::PlatformMethod::kHealthCheck,
                                           [&] { return c->stub().HealthCheck(&call, req, &resp); });
  if (!status.ok()) return common::Fail(GrpcError(status));
  return resp;
}

void Client::Impl::StreamStarting(int index) {
  open_[index].store(false);
  SetPlatformStreamOpen(index, false);
  down_since_[index].store(std::chrono::steady_clock::now().time_since_epoch().count());
}

void Client::Impl::StreamDown(int index) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  open_[index].store(false);
  SetPlatformStreamOpen(index, false);
  // A stream that ends as soon as it opened (refused by the platform) has
  // not been working: its time down keeps counting from before.
  const auto stable =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(Cfg().DriverGrpc.WaitTime);
  if (now - up_since_[index].load() >= stable.count()) down_since_[index].store(now);
}

void Client::Impl::StreamUp(int index) {
  up_since_[index].store(std::chrono::steady_clock::now().time_since_epoch().count());
  open_[index].store(true);
  SetPlatformStreamOpen(index, true);
}

int Client::Impl::StreamsDownLongerThan(std::chrono::steady_clock::duration d,
                                        std::chrono::steady_clock::time_point not_before) const {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto floor = not_before.time_since_epoch().count();
  int n = 0;
  for (int i = 0; i < kTotalStream; ++i) {
    if (!open_[i].load() && now - std::max(down_since_[i].load(), floor) >= d.count()) ++n;
  }
  return n;
}

void Client::Impl::healthCheck(const common::Context& ctx) {
  logging::WithContext(ctx).Infof("健康检查: 启动");
  const auto period = [] { return Cfg().DriverGrpc.WaitTime * std::max(Cfg().DriverGrpc.Health.Retry, 0); };
  auto next_check = std::chrono::steady_clock::now() + period();
  // Since when every health call has answered: streams cannot reopen while
  // the platform is away, so their time to reopen counts from here.
  auto healthy_since = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    common::Context round = logging::NewModuleContext(ctx, "健康检查");
    if (std::string group = GroupID(); !group.empty())
      round = logging::NewGroupContext(round, std::move(group));
    logging::Logger log = logging::WithContext(round);
    log.Debugf("健康检查: 开始");

    const int attempts = std::max(Cfg().DriverGrpc.Health.Retry, 0) + 1;
    bool failed = false;
    for (int i = 0; i < attempts; ++i) {
      auto resp = healthRequest(round);
      if (!resp) {
        if (ctx.Done()) break;  // stopping: not a failure of the platform
        WithPlatformAddress(logging::WithContext(logging::NewErrorContext(round, resp.error())))
            .Errorf("健康检查: 健康检查第 {} 次错误", i + 1);
        SleepFor(ctx, Cfg().DriverGrpc.WaitTime);
        healthy_since = std::chrono::steady_clock::now();
        failed = true;
        continue;
      }
      const auto status = resp->status();
      if (status == driver::HealthCheckResponse::SERVING) {
        log.Debugf("健康检查: 正常");
        for (const auto& e : resp->errors()) {
          log.Errorf("健康检查: code={},错误={}", driver::Error::ErrorCode_Name(e.code()), e.message());
        }
        failed = false;
      } else if (status == driver::HealthCheckResponse::SERVICE_UNKNOWN) {
        log.Errorf("健康检查: 服务端未找到本驱动服务");
        failed = true;
      } else {
        failed = false;
      }
      break;
    }
    if (ctx.Done()) break;
    if (failed) return;

    if (std::chrono::steady_clock::now() > next_check) {
      next_check = std::chrono::steady_clock::now() + period();
      int count = streamCount.load();
      log.Debugf("健康检查: 找到流数量={}", count);
      // A stream that ended a moment ago is being reopened by its worker (for
      // instance after the platform restarted); only one that has stayed
      // closed for a whole check period while the platform answered breaks
      // the session, so that a session that has just come back is not torn
      // down once more.
      if (count < kTotalStream && StreamsDownLongerThan(period(), healthy_since) > 0) {
        log.Errorf("健康检查: 找到流数量不匹配,应为={},实际为={}", kTotalStream, count);
        return;
      }
    }
    SleepFor(ctx, Cfg().DriverGrpc.WaitTime);
  }
  logging::WithContext(ctx).Infof("健康检查: 停止");
}

// ---- unary calls ------------------------------------------------------------

common::Result<std::string> Client::Impl::Unary(const common::Context& ctx, UnaryMethod method,
                                                std::string data) {
  auto c = conn();
  if (!c) return common::Fail(NotConnectedError());
  grpc::ClientContext call;
  CallScope scope(c, call, ctx);
  if (!scope.usable()) return common::Fail(ClosingError());
  driver::Request req;
  req.set_project(Cfg().Project);
  req.set_data(std::move(data));
  driver::Response resp;
  grpc::Status status;
  switch (method) {
    case UnaryMethod::kEvent:
      status = c->stub().Event(&call, req, &resp);
      break;
    case UnaryMethod::kCommandLog:
      status = c->stub().CommandLog(&call, req, &resp);
      break;
    case UnaryMethod::kUpdateTableData:
      status = c->stub().UpdateTableData(&call, req, &resp);
      break;
  }
  return ResponseResult(status, resp);
}

void Client::Impl::UpdateTableDataAsync(const common::Context& ctx, std::string data, CallDone done) {
  auto c = conn();
  if (!c) {
    done(common::Fail(NotConnectedError()));
    return;
  }
  // A context that can be cancelled needs the gRPC call's cancellation; the
  // reporting paths pass none, at most a deadline. The operator may send all
  // of them through the gRPC library.
  if (!Cfg().DriverGrpc.Updates.Http2 || ctx.CanBeCancelled() || ctx.Done()) {
    UpdateTableDataOverGrpc(c, ctx, std::move(data), std::move(done));
    return;
  }
  std::optional<H2Channel::Deadline> deadline;
  if (auto left = ctx.Remaining()) {
    deadline = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(*left);
  }
  // On an I/O thread with a home, over that thread's own connection: the
  // answer is read and completed on this thread, with no hand-over.
  std::shared_ptr<H2Channel> own;
  if (PlatformCallHome* home = PlatformCallHome::Current(); home != nullptr && !home->closed()) {
    own = c->HomeChannel(*home);
  }
  if (own && !own->ready()) {
    // Until the thread's own connection is up, and while it is dialled again,
    // updates take the shared channel: a dial may find no descriptor left, and
    // a registration must not fail for it.
    own->Connect();
    own = nullptr;
  }
  H2Channel& channel = own ? *own : c->updates();
  channel.UpdateTableData(Cfg().Project, std::move(data), deadline, std::move(done));
}

void Client::Impl::UpdateTableDataOverGrpc(const std::shared_ptr<Connection>& c, const common::Context& ctx,
                                           std::string data, CallDone done) {
  // Lives until the completion callback has run.
  struct Call {
    grpc::ClientContext context;
    driver::Request req;
    driver::Response resp;
    std::unique_ptr<CallScope> scope;
    CallDone done;
  };
  auto call = std::make_shared<Call>();
  call->scope = std::make_unique<CallScope>(c, call->context, ctx);
  if (!call->scope->usable()) {
    done(common::Fail(ClosingError()));
    return;
  }
  call->req.set_project(Cfg().Project);
  call->req.set_data(std::move(data));
  call->done = std::move(done);
  c->stub().async()->UpdateTableData(&call->context, &call->req, &call->resp, [call](grpc::Status status) {
    call->scope.reset();
    call->done(ResponseResult(status, call->resp));
  });
}

common::Result<std::string> Client::Impl::FindTableData(const common::Context& ctx, const std::string& table,
                                                        const std::string& id) {
  auto c = conn();
  if (!c) return common::Fail(NotConnectedError());
  grpc::ClientContext call;
  CallScope scope(c, call, ctx);
  if (!scope.usable()) return common::Fail(ClosingError());
  driver::TableDataRequest req;
  req.set_projectid(Cfg().Project);
  req.set_service(Cfg().ServiceID);
  req.set_driverid(Cfg().Driver.ID);
  req.set_tableid(table);
  req.set_tabledataid(id);
  driver::Response resp;
  grpc::Status status = c->stub().FindTableData(&call, req, &resp);
  return ResponseResult(status, resp);
}

// ---- Client ---------------------------------------------------------------

std::unique_ptr<Client> Client::Start(App& app, Driver& driver, std::shared_ptr<DeviceTables> tables) {
  auto client = New(app, driver, std::move(tables));
  client->Run();
  return client;
}

std::unique_ptr<Client> Client::New(App& app, Driver& driver, std::shared_ptr<DeviceTables> tables) {
  return std::unique_ptr<Client>(new Client(std::make_unique<Impl>(app, driver, std::move(tables))));
}

void Client::Run() { impl_->StartLoop(); }

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

void Client::Stop() { impl_->Stop(); }

common::Result<std::string> Client::Event(const common::Context& ctx, std::string data) {
  return metrics::TimedCall(metrics::PlatformMethod::kEvent,
                            [&] { return impl_->Unary(ctx, UnaryMethod::kEvent, std::move(data)); });
}

common::Result<std::string> Client::CommandLog(const common::Context& ctx, std::string data) {
  return metrics::TimedCall(metrics::PlatformMethod::kCommandLog,
                            [&] { return impl_->Unary(ctx, UnaryMethod::kCommandLog, std::move(data)); });
}

common::Result<std::string> Client::UpdateTableData(const common::Context& ctx, std::string data) {
  return metrics::TimedCall(metrics::PlatformMethod::kUpdateTableData, [&] {
    return impl_->Unary(ctx, UnaryMethod::kUpdateTableData, std::move(data));
  });
}

void Client::UpdateTableDataAsync(const common::Context& ctx, std::string data, CallDone done) {
  impl_->UpdateTableDataAsync(
      ctx, std::move(data),
      metrics::TimedCallDone(metrics::PlatformMethod::kUpdateTableData, std::move(done)));
}

common::Result<std::string> Client::FindTableData(const common::Context& ctx, const std::string& table,
                                                  const std::string& id) {
  return metrics::TimedCall(metrics::PlatformMethod::kFindTableData,
                            [&] { return impl_->FindTableData(ctx, table, id); });
}

int Client::StreamCount() const { return impl_->streamCount.load(); }

}  // namespace runtime
