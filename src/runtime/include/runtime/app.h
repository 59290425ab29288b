#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "mq/mq.h"
#include "runtime/device_tables.h"
#include "runtime/driver.h"

namespace runtime {

class Client;

// How long the stop order (driver, platform session, brokers) may take before
// the process ends regardless.
inline constexpr std::chrono::seconds kStopDeadline{20};
class PprofServer;
class PreviousValues;

// The application object behind App: owns the broker connector, the platform
// session client and the previous-value store. Its operations are defined in
// app.cpp (lifecycle), app_points.cpp (data points) and app_report.cpp
// (warnings, events, command logs, table data, platform log lines).
class Application final : public App {
 public:
  // Validates the identity settings of Cfg(), opens the logger and the broker,
  // starts the profiling endpoint when asked. The error's text is what the
  // process prints before exiting with status 2.
  static common::Result<std::unique_ptr<Application>> NewApp();

  Application(std::unique_ptr<mq::MQ> mq, std::function<void()> clean);
  ~Application() override;

  common::Status FindDevice(const common::Context& ctx, const std::string& table, const std::string& id,
                            nlohmann::json& destination) override;
  std::string GetProjectId() const override;
  void LogDebug(const std::string& table, const std::string& id, const nlohmann::json& message) override;
  void LogError(const std::string& table, const std::string& id, const nlohmann::json& message) override;
  void LogInfo(const std::string& table, const std::string& id, const nlohmann::json& message) override;
  void LogWarn(const std::string& table, const std::string& id, const nlohmann::json& message) override;
  common::Status RunLog(const common::Context& ctx, const Log& log) override;
  [[noreturn]] void Start(Driver& driver) override;
  common::Status UpdateTableData(const common::Context& ctx, const std::string& table, const std::string& id,
                                 const TableFields& data) override;
  void UpdateTableDataAsync(const common::Context& ctx, const std::string& table, const std::string& id,
                            const TableFields& data, Done done) override;
  void UpdateTableDataJsonAsync(const common::Context& ctx, const std::string& table, const std::string& id,
                                std::string data, Done done) override;
  common::Status WriteEvent(const common::Context& ctx, const Event& event) override;
  common::Status WritePoints(const common::Context& ctx, const Point& point) override;
  void WritePointsAsync(const common::Context& ctx, const Point& point, Done done) override;
  common::Status WriteWarning(const common::Context& ctx, const Warn& warn) override;
  common::Status WriteWarningRecovery(const common::Context& ctx, const std::string& table,
                                      const std::string& id, const WarnRecovery& recovery) override;

  // Runs the shutdown sequence (driver Stop, client Stop, broker clean-up)
  // without exiting; Start calls it after the first signal. For tests.
  void Shutdown(Driver& driver);

  mq::MQ& mq() { return *mq_; }
  DeviceTables& device_tables() { return *tables_; }
  const std::shared_ptr<DeviceTables>& shared_device_tables() { return tables_; }
  Client* client() { return cli_.get(); }
  PreviousValues& previous_values() { return *cache_value_; }

 private:
  std::unique_ptr<mq::MQ> mq_;
  std::function<void()> clean_;
  std::shared_ptr<DeviceTables> tables_;
  std::unique_ptr<PreviousValues> cache_value_;
  std::unique_ptr<Client> cli_;
  std::unique_ptr<PprofServer> pprof_;  // the profiling endpoint, when enabled
};

}  // namespace runtime
