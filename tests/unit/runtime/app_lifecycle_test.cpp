#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "logging/logger.h"
#include "logging/queued_sink.h"
#include "mq/mq.h"
#include "runtime/app.h"
#include "runtime/config.h"

namespace runtime {
namespace {

// What happened during shutdown, in order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> steps;
  void Add(std::string step) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(step));
  }
};

class FakeMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  common::Status Consume(const common::Context&, const std::vector<std::string>&, int, mq::Handler) override {
    return common::Ok();
  }
  common::Status Publish(const common::Context&, const std::vector<std::string>&, common::ByteView) override {
    return common::Ok();
  }
  void PublishAsync(const common::Context&, std::vector<std::string>, std::string,
                    mq::PublishDone done) override {
    done(common::Ok());
  }
  common::Status UnSubscription(const common::Context&, const std::vector<std::string>&) override {
    return common::Ok();
  }
};

class FakeDriver final : public Driver {
 public:
  FakeDriver(Journal& journal, std::optional<std::string> stop_error, std::function<void()> on_stop = {})
      : journal_(journal), stop_error_(std::move(stop_error)), on_stop_(std::move(on_stop)) {}

  common::Result<nlohmann::json> BatchRun(const common::Context&, App&, const BatchCommand&) override {
    return nlohmann::json();
  }
  common::Result<nlohmann::json> Debug(const common::Context&, App&, const common::Bytes&) override {
    return nlohmann::json();
  }
  common::Result<nlohmann::json> HttpProxy(const common::Context&, App&, const std::string&,
                                           const std::map<std::string, std::vector<std::string>>&,
                                           const common::Bytes&) override {
    return nlohmann::json();
  }
  common::Result<nlohmann::json> Run(const common::Context&, App&, const Command&) override {
    return nlohmann::json();
  }
  common::Result<std::string> Schema(const common::Context&, App&) override { return std::string("{}"); }
  common::Status Start(const common::Context&, App&, const common::Bytes&) override { return common::Ok(); }
  common::Status Stop(const common::Context& ctx, App&) override {
    journal_.Add(ctx.deadline() ? "driver.Stop with deadline" : "driver.Stop");
    if (on_stop_) on_stop_();
    if (stop_error_) return common::Fail(*stop_error_);
    return common::Ok();
  }
  common::Result<nlohmann::json> WriteTag(const common::Context&, App&, const Command&) override {
    return nlohmann::json();
  }

 private:
  Journal& journal_;
  std::optional<std::string> stop_error_;
  std::function<void()> on_stop_;
};

// Restores the process configuration and default logger a test changes.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { Cfg() = Config{}; }
  void TearDown() override {
    Cfg() = Config{};
    logging::SetDefault(saved_logger_);
  }

 private:
  logging::Logger saved_logger_ = logging::Default();
};

std::uint16_t DeadPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();  // closed again when `a` goes
}

TEST_F(AppTest, NewAppChecksTheServiceIdFirst) {
  struct Case {
    const char* service;
    const char* id;
    const char* name;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"", "", "", "服务id不能为空"},
                                         {"", "jt", "jt808", "服务id不能为空"},
                                         {"s1", "", "", "驱动id或name不能为空"},
                                         {"s1", "jt", "", "驱动id或name不能为空"},
                                         {"s1", "", "jt808", "驱动id或name不能为空"}}) {
    SCOPED_TRACE(::testing::Message() << c.service << "/" << c.id << "/" << c.name);
    Cfg().ServiceID = c.service;
    Cfg().Driver.ID = c.id;
    Cfg().Driver.Name = c.name;
    auto app = Application::NewApp();
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().text(), c.want);
  }
}

TEST_F(AppTest, NewAppSetsTheIdentityLogsTheMaskedConfigurationAndReportsTheBroker) {
  const auto log_path =
      std::filesystem::temp_directory_path() / ("newapp-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(log_path);
  Config& cfg = Cfg();
  cfg.Project = "p1";
  cfg.ServiceID = "s1";
  cfg.Driver = {"jt", "jt808"};
  cfg.Log.Level = logging::DebugLevel;
  cfg.Log.Output = "file";
  cfg.Log.OutputFile = log_path.string();
  cfg.MQ.MQTT.Port = DeadPort();
  cfg.MQ.MQTT.ConnectTimeout = 2;
  cfg.MQ.MQTT.Password = "mqtt-secret";
  cfg.MQ.Rabbit.Password = "rabbit-secret";

  auto app = Application::NewApp();
  ASSERT_FALSE(app);
  EXPECT_TRUE(app.error().text().starts_with("初始化消息队列错误,")) << app.error().text();
  EXPECT_GT(app.error().text().size(), std::string("初始化消息队列错误,").size());
  EXPECT_EQ(cfg.Log.Syslog.ServiceName, "p1-s1-jt");
  EXPECT_EQ(cfg.Log.Syslog.ProjectId, "p1");

  // Records reach the file from a writer thread: wait for them, since another
  // holder of the logger may keep the file open past the swap below.
  ASSERT_TRUE(logging::DefaultRef().Flush(std::chrono::seconds(5)));
  logging::SetDefault(logging::Logger());  // lets go of the file
  std::string first;
  {
    std::ifstream in(log_path);
    ASSERT_TRUE(std::getline(in, first));
  }
  // Closed first: Windows removes no file that is open.
  std::filesystem::remove(log_path);
  const auto record = nlohmann::json::parse(first);
  EXPECT_EQ(record["level"], "DEBUG");
  const std::string msg = record["msg"];
  EXPECT_TRUE(msg.starts_with("配置: {ServiceID:s1 GroupID: Project:p1 Driver:{ID:jt Name:jt808 ")) << msg;
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  EXPECT_NE(msg.find("Syslog:{ServiceName:p1-s1-jt ProjectId:p1}"), std::string::npos) << msg;
}

TEST_F(AppTest, NewAppStopsOnAPlatformCertificateFileItCannotUseBeforeDialingTheBroker) {
  Config& cfg = Cfg();
  cfg.ServiceID = "s1";
  cfg.Driver = {"jt", "jt808"};
  // A broker that is not there: reached only if the TLS files were accepted.
  cfg.MQ.MQTT.Port = DeadPort();
  cfg.MQ.MQTT.ConnectTimeout = 2;
  cfg.DriverGrpc.TLS.Enable = true;
  cfg.DriverGrpc.TLS.CAFile = (std::filesystem::temp_directory_path() / "jt808-no-such-ca.pem").string();

  auto app = Application::NewApp();
  ASSERT_FALSE(app);
  // Without TLS in the build the reason is that instead of the file.
  EXPECT_TRUE(app.error().text().starts_with("平台TLS配置错误,driverGrpc.tls.")) << app.error().text();
  cfg.DriverGrpc.TLS = {};
}

TEST_F(AppTest, ShutdownStopsDriverThenBrokerAndWarnsOnADriverError) {
  struct Case {
    const char* name;
    std::optional<std::string> stop_error;
    std::vector<std::string> want_warnings;
  };
  const std::vector<Case> cases = {
      {"driver stops cleanly", std::nullopt, {}},
      {"driver stop fails", "listener already closed", {"驱动停止: listener already closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<test_support::LogCapture>();
    logging::SetDefault(logging::Logger(logging::Format::kJson, sink, {}, logging::DebugLevel));
    Journal journal;
    FakeDriver driver(journal, c.stop_error);
    int cleaned = 0;
    {
      Application app(std::make_unique<FakeMQ>(), [&] {
        journal.Add("mq.clean");
        ++cleaned;
      });
      app.Shutdown(driver);
    }
    // The driver's stop is bounded by the stop deadline.
    EXPECT_EQ(journal.steps, (std::vector<std::string>{"driver.Stop with deadline", "mq.clean"}));
    EXPECT_EQ(cleaned, 1) << "the clean-up runs once, not again when the application goes";
    std::vector<std::string> warnings;
    for (const auto& r : sink->Json()) {
      if (r["level"] == "WARN") warnings.push_back(r["msg"]);
    }
    EXPECT_EQ(warnings, c.want_warnings);
  }
}

// Signals sent with kill and read back from /proc: Linux only. On Windows the
// stop requests are console events, which a test process cannot send itself.
#if !defined(_WIN32)
// True once this process catches SIGTERM (the stop signals are being waited for).
bool CatchesSigterm() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigCgt:")) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (SIGTERM - 1)) & 1;
    }
  }
  return false;
}

// Runs Start in this (child) process and sends `sig` once the signal wait is set
// up. The driver's Stop sends both stop signals again, as an impatient operator would.
[[noreturn]] void RunUntilSignal(int sig) {
  Cfg().DriverGrpc.Port = DeadPort();
  Cfg().DriverGrpc.WaitTime = std::chrono::hours(1);
  logging::SetDefault(
      logging::Logger(logging::Format::kText, logging::StderrSink(), {}, logging::DebugLevel));
  static Journal journal;
  static FakeDriver driver(journal, "boom", [] {
    std::fprintf(stderr, "step=driver.Stop\n");
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGINT);
  });
  // Log records reach stderr from the logger's own thread: flushed before each
  // step is printed, so that the output keeps the order in which things ran.
  static Application app(std::make_unique<FakeMQ>(), [] {
    logging::FlushLogs();
    std::fprintf(stderr, "step=mq.clean\n");
  });
  std::thread([sig] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!CatchesSigterm()) {
      if (std::chrono::steady_clock::now() > deadline) std::_Exit(3);
      std::this_thread::yield();
    }
    ::kill(::getpid(), sig);
  }).detach();
  app.Start(driver);
}

TEST_F(AppTest, StopSignalRunsTheStopOrderAndExitsZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunUntilSignal(SIGTERM), ::testing::ExitedWithCode(0),
              "step=driver.Stop.*驱动停止: boom.*step=mq.clean.*关闭服务: 信号=terminated");
  EXPECT_EXIT(RunUntilSignal(SIGINT), ::testing::ExitedWithCode(0),
              "step=driver.Stop.*驱动停止: boom.*step=mq.clean.*关闭服务: 信号=interrupt");
}
#endif

}  // namespace
}  // namespace runtime
