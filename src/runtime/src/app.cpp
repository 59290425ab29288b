#include "runtime/app.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "cluster/group.h"
#include "common/system.h"
#include "grpc_tls.h"
#include "logging/logger.h"
#include "logging/queued_sink.h"
#include "mq/factory.h"
#include "runtime/client.h"
#include "runtime/config.h"
#include "runtime/config_format.h"
#include "runtime/pprof.h"
#include "runtime/previous_values.h"
#include "runtime/readiness.h"

namespace runtime {
namespace {

// How a stop signal is named in the closing log line.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

// Keeps the readiness state and its gauge in step with the broker connection.
class BrokerWatch final : public mq::Callback {
 public:
  common::Status Connect(mq::MQ&) override {
    SetBrokerConnected(true);
    return common::Ok();
  }
  common::Status Lost(mq::MQ&) override {
    SetBrokerConnected(false);
    return common::Ok();
  }
};

// Where the connector of `cfg` was told to connect, with the settings that say
// so: the start-up error names them, so that the operator knows what to fix.
std::string BrokerTarget(const mq::Config& cfg) {
  std::string type = cfg.Type;
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type == "mqtt") {
    return fmt::format("broker {}:{}, settings mq.mqtt.host and mq.mqtt.port", cfg.MQTT.Host, cfg.MQTT.Port);
  }
  if (type == "rabbit") {
    return fmt::format("broker {}:{}, settings mq.rabbit.host and mq.rabbit.port", cfg.Rabbit.Host,
                       cfg.Rabbit.Port);
  }
  if (type == "kafka")
    return fmt::format("brokers {}, setting mq.kafka.brokers", fmt::join(cfg.Kafka.Brokers, ","));
  return fmt::format("setting mq.type: \"{}\"", cfg.Type);
}

// The group of instances of this process, when "cluster.name" sets one.
std::shared_ptr<cluster::Group> g_group;

// The group's settings from the configuration; nullopt for an instance that runs alone.
std::optional<cluster::Options> GroupOptions(const Config& cfg) {
  if (cfg.Cluster.Name.empty()) return std::nullopt;
  cluster::Options o;
  o.Name = cfg.Cluster.Name;
  o.Instance = cfg.Cluster.Instance.empty() ? cfg.ServiceID : cfg.Cluster.Instance;
  o.Secret = cfg.Cluster.Secret;
  o.ClaimWait = cfg.Cluster.ClaimWait;
  o.OfflineGrace = cfg.Cluster.OfflineGrace;
  return o;
}

}  // namespace

common::Result<std::unique_ptr<Application>> Application::NewApp() {
  Config& cfg = Cfg();
  // The service id is checked first, so that it is the one reported when
  // every identity setting is missing.
  if (cfg.ServiceID.empty()) return common::Fail("服务id不能为空");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) return common::Fail("驱动id或name不能为空");

  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName = fmt::format("{}-{}-{}", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
  logging::InitLogger(cfg.Log);
  logging::Debugf("配置: {}", cfg);

  // The platform link's certificate and key files are checked before anything
  // connects: one that cannot be used stops the start, as a broker that
  // cannot be reached does, instead of leaving a driver that never dials.
  auto tls = LoadPlatformTls(cfg.DriverGrpc.TLS);
  if (!tls) return common::Fail(common::Errorf("平台TLS配置错误,{}", tls.error().text()));
  // The session client takes it as loaded here, without reading the files again.
  HandOverPlatformTls({cfg.DriverGrpc.TLS, std::move(*tls)});

  // An instance of a group leaves its liveness as the connection's will, so
  // that a crash or a lost link takes it off the broker.
  const auto group = GroupOptions(cfg);
  if (group && !cluster::SigningAvailable()) {
    return common::Fail("初始化集群错误,cluster.name: this build has no OpenSSL, so the group's messages cannot be signed");
  }
  mq::Config mqConfig = cfg.MQ;
  if (group) mqConfig.MQTT.Will = cluster::LivenessWill(*group);
  auto opened = mq::NewMQ(mqConfig);
  if (!opened) {
    return common::Fail(
        common::Errorf("初始化消息队列错误,{} ({})", opened.error().text(), BrokerTarget(cfg.MQ)));
  }
  // Connected now; the watch follows later losses and reconnections.
  SetBrokerConnected(true);
  opened->first->Callback(std::make_shared<BrokerWatch>());
  if (group) {
    auto joined = cluster::Group::Start(*opened->first, *group);
    if (!joined) return common::Fail(common::Errorf("初始化集群错误,{}", joined.error().text()));
    g_group = *joined;
    cluster::SetProcessMembership(g_group);
    logging::Infof("集群: 组={},实例={}", group->Name, group->Instance);
  }
  auto app = std::make_unique<Application>(std::move(opened->first), std::move(opened->second));
  if (cfg.Pprof.Enable) app->pprof_ = PprofServer::Start(cfg.Pprof);
  return app;
}

Application::Application(std::unique_ptr<mq::MQ> mq, std::function<void()> clean)
    : mq_(std::move(mq)),
      clean_(std::move(clean)),
      tables_(std::make_shared<DeviceTables>()),
      cache_value_(std::make_unique<PreviousValues>()) {}

Application::~Application() {
  pprof_.reset();
  cli_.reset();
  // An application that never went through shutdown still closes its broker.
  if (clean_) std::exchange(clean_, nullptr)();
}

std::string Application::GetProjectId() const { return Cfg().Project; }

void Application::Start(Driver& driver) {
  // The stop signals are caught before the session loop starts, so that a
  // signal arriving while it starts still goes through the stop order.
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The handle is stored before the loop starts: requests that the loop
  // serves reach the platform through it.
  cli_ = Client::New(*this, driver, tables_);
  cli_->Run();

  int received = 0;
  signals.async_wait([&received](const asio::error_code& ec, int sig) {
    if (!ec) received = sig;
  });
  // Windows delivers most stop requests as console events, not signals: each
  // goes through the same stop order, named as the signal it stands for. The
  // io_context and `signals` are never destroyed (the process ends below).
  common::WatchConsoleStops([&io, &signals, &received](int sig) {
    asio::post(io, [&signals, &received, sig] {
      if (received == 0) received = sig;
      signals.cancel();
    });
  });
  io.run();
  // `signals` stays installed until the process ends: a further interrupt or
  // termination during shutdown is absorbed instead of killing the process
  // half-way through the stop order.
  // The stop order runs on a thread of its own, so that a step that hangs
  // (a broker that does not answer) cannot keep the process from ending.
  auto finished = std::make_shared<std::promise<void>>();
  auto stopped = finished->get_future();
  std::thread([this, &driver, finished] {
    Shutdown(driver);
    finished->set_value();
  }).detach();
  if (stopped.wait_for(kStopDeadline + std::chrono::seconds(1)) != std::future_status::ready) {
    logging::Warnf("关闭服务: 超过{}秒未完成, 直接退出",
                   std::chrono::duration_cast<std::chrono::seconds>(kStopDeadline).count());
  }
  logging::Debugf("关闭服务: 信号={}", SignalName(received));
  logging::FlushLogs();
  std::fflush(nullptr);
  // Request tasks, stream workers and connection handlers are not waited for:
  // the process ends without running static destructors under their feet.
  common::QuickExit(0);
}

void Application::Shutdown(Driver& driver) {
  // Driver first (no new points), then the platform session, then the
  // brokers, which by then have the driver's last points in hand.
  const common::Context ctx = common::Context::Background().WithTimeout(kStopDeadline);
  if (auto st = driver.Stop(ctx, *this); !st) {
    logging::Warnf("驱动停止: {}", st.error().text());
  }
  if (cli_) cli_->Stop();
  // The group hears of this instance's end before the broker connection closes.
  if (g_group) g_group->Stop();
  if (clean_) std::exchange(clean_, nullptr)();
}

}  // namespace runtime
