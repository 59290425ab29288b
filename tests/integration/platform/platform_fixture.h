#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "await.h"
#include "fake_platform/fake_platform.h"
#include "log_capture.h"
#include "logging/logger.h"
#include "runtime/client.h"
#include "runtime/config.h"
#include "runtime/driver.h"

namespace platform_test {

using namespace std::chrono_literals;
using test_support::Scaled;

// Keeps every log record written through the default logger.
using LogCapture = test_support::LogCapture;

// A driver whose operations the test scripts; it records what reached it.
class ScriptedDriver final : public runtime::Driver {
 public:
  std::function<common::Result<nlohmann::json>(const common::Context&, const runtime::Command&)> run;
  std::function<common::Status(const common::Context&, const common::Bytes&)> start;

  common::Result<nlohmann::json> BatchRun(const common::Context&, runtime::App&,
                                          const runtime::BatchCommand& command) override {
    std::lock_guard lock(mu);
    batch.push_back(command);
    return nlohmann::json{{"count", command.Ids.size()}};
  }
  common::Result<nlohmann::json> Debug(const common::Context&, runtime::App&,
                                       const common::Bytes& data) override {
    return nlohmann::json(std::string(data.begin(), data.end()));
  }
  common::Result<nlohmann::json> HttpProxy(const common::Context&, runtime::App&, const std::string& type,
                                           const std::map<std::string, std::vector<std::string>>& headers,
                                           const common::Bytes& body) override {
    std::lock_guard lock(mu);
    proxied.push_back(headers);
    return nlohmann::json{{"type", type}, {"body", std::string(body.begin(), body.end())}};
  }
  common::Result<nlohmann::json> Run(const common::Context& ctx, runtime::App&,
                                     const runtime::Command& command) override {
    {
      std::lock_guard lock(mu);
      commands.push_back(command);
    }
    if (run) return run(ctx, command);
    return nlohmann::json{{"ok", true}};
  }
  common::Result<std::string> Schema(const common::Context&, runtime::App&) override {
    return std::string(R"({"type":"object"})");
  }
  common::Status Start(const common::Context& ctx, runtime::App&, const common::Bytes& config) override {
    {
      std::lock_guard lock(mu);
      configs.emplace_back(config.begin(), config.end());
    }
    if (start) return start(ctx, config);
    return common::Ok();
  }
  common::Status Stop(const common::Context&, runtime::App&) override { return common::Ok(); }
  common::Result<nlohmann::json> WriteTag(const common::Context&, runtime::App&,
                                          const runtime::Command& command) override {
    return nlohmann::json{{"written", command.Id}};
  }

  std::mutex mu;
  std::vector<runtime::Command> commands;
  std::vector<runtime::BatchCommand> batch;
  std::vector<std::map<std::string, std::vector<std::string>>> proxied;
  std::vector<std::string> configs;
};

// An App that the client only hands to the driver.
class InertApp final : public runtime::App {
 public:
  common::Status FindDevice(const common::Context&, const std::string&, const std::string&,
                            nlohmann::json&) override {
    return common::Ok();
  }
  std::string GetProjectId() const override { return "proj"; }
  void LogDebug(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogError(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogInfo(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogWarn(const std::string&, const std::string&, const nlohmann::json&) override {}
  common::Status RunLog(const common::Context&, const runtime::Log&) override { return common::Ok(); }
  [[noreturn]] void Start(runtime::Driver&) override { std::abort(); }
  common::Status UpdateTableData(const common::Context&, const std::string&, const std::string&,
                                 const runtime::TableFields&) override {
    return common::Ok();
  }
  void UpdateTableDataAsync(const common::Context&, const std::string&, const std::string&,
                            const runtime::TableFields&, runtime::Done done) override {
    done(common::Ok());
  }
  common::Status WriteEvent(const common::Context&, const runtime::Event&) override { return common::Ok(); }
  common::Status WritePoints(const common::Context&, const runtime::Point&) override { return common::Ok(); }
  void WritePointsAsync(const common::Context&, const runtime::Point&, runtime::Done done) override {
    done(common::Ok());
  }
  common::Status WriteWarning(const common::Context&, const runtime::Warn&) override { return common::Ok(); }
  common::Status WriteWarningRecovery(const common::Context&, const std::string&, const std::string&,
                                      const runtime::WarnRecovery&) override {
    return common::Ok();
  }
};

// A fake platform on a free port, a session client dialling it with short
// timers, and the log records of both.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<LogCapture>();
    logging::SetDefault(
        logging::Logger(logging::Format::kJson, logs_, logging::Syslog{}, logging::DebugLevel));
    runtime::Config& cfg = runtime::Cfg();
    cfg.ServiceID = "svc";
    cfg.Project = "proj";
    cfg.Driver.ID = "驱动1";
    cfg.Driver.Name = "jt808";
    runtime::SetGroupID("");
    cfg.DriverGrpc.Host = "127.0.0.1";
    // Short timers, so that rounds and checks come quickly; they stretch with
    // the time scale, as the whole process runs slower then (ThreadSanitizer),
    // so that a check period still leaves streams the time to open.
    cfg.DriverGrpc.WaitTime = Scaled(50ms);
    cfg.DriverGrpc.Health.RequestTime = Scaled(300ms);
    cfg.DriverGrpc.Health.Retry = 3;
    cfg.DriverGrpc.Timeout = 10s;
    cfg.DriverGrpc.Limit = 4;
  }

  void TearDown() override {
    // A failed test shows the session's errors and the rounds it began: why a
    // round ended is there.
    if (HasFailure()) {
      for (const auto& r : logs_->Json()) {
        if (r.value("level", "") == "ERROR" || r.value("msg", "") == "健康检查: 启动") {
          std::cout << "  log: " << r.dump() << '\n';
        }
      }
    }
    if (client_) client_->Stop();
    client_.reset();
    if (platform_) platform_->Shutdown();
    logging::SetDefault(logging::Logger());
  }

  void StartPlatform(fake_platform::Options opts = {}) {
    auto p = fake_platform::FakePlatform::Start(std::move(opts));
    ASSERT_TRUE(p) << p.error().text();
    platform_ = std::move(*p);
    runtime::Cfg().DriverGrpc.Port = platform_->port();
  }

  void StartClient() { client_ = runtime::Client::Start(app_, driver_, tables_); }

  // Starts both and waits for the seven streams.
  void Connect(fake_platform::Options opts = {}) {
    StartPlatform(std::move(opts));
    StartClient();
    ASSERT_TRUE(platform_->WaitOpenStreams(7, Scaled(10s)));
  }

  // The result envelope of `request`, parsed. A request not sent, not
  // answered or not answered with an object fails the test and gives an empty
  // object, whose fields read as their defaults.
  nlohmann::json Result(const std::optional<std::string>& request) {
    if (!request) {
      ADD_FAILURE() << "request not sent";
      return nlohmann::json::object();
    }
    auto r = platform_->WaitResult(*request, Scaled(10s));
    if (!r) {
      ADD_FAILURE() << "no result for " << *request;
      return nlohmann::json::object();
    }
    auto envelope = nlohmann::json::parse(r->message, nullptr, false);
    if (!envelope.is_object()) {
      ADD_FAILURE() << "result of " << *request << " is not an object: " << r->message;
      return nlohmann::json::object();
    }
    return envelope;
  }

  // Waits until `msg` was logged at least `n` times.
  bool Logged(const std::string& msg, std::size_t n = 1) { return logs_->WaitCount(msg, n, Scaled(10s)); }

  std::shared_ptr<LogCapture> logs_;
  ScriptedDriver driver_;
  InertApp app_;
  std::shared_ptr<runtime::DeviceTables> tables_ = std::make_shared<runtime::DeviceTables>();
  std::unique_ptr<fake_platform::FakePlatform> platform_;
  std::unique_ptr<runtime::Client> client_;
};

}  // namespace platform_test
