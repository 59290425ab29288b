#pragma once

// The whole stack for terminal tests: mosquitto, the fake driver service with
// a fleet, and the driver process, all on 127.0.0.1.

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "child_process.h"
#include "fake_platform/fake_platform.h"
#include "mosquitto.h"

namespace terminal_it {

// A fleet of `n` vehicles in table "vehicles": phone 13800000000+i, plate 粤A<i>.
inline std::string FleetJson(int n, const std::string& extraDevices = "") {
  std::string devices;
  for (int i = 1; i <= n; ++i) {
    if (!devices.empty()) devices += ",";
    devices += fmt::format(R"({{"id":"粤A{:05d}","device":{{"settings":{{"mobileNumber":"{}"}}}}}})", i,
                           13800000000LL + i);
  }
  if (!extraDevices.empty()) devices += "," + extraDevices;
  return fmt::format(
      R"({{"id":"inst1","name":"jt808","driverType":"jt808","device":{{"settings":{{}}}},)"
      R"("tables":[{{"id":"vehicles","name":"车辆","project":"proj","device":{{"settings":{{"interval":30}}}},)"
      R"("devices":[{}]}}]}})",
      devices);
}

inline std::string Plate(int i) { return fmt::format("粤A{:05d}", i); }
inline std::string Phone(int i) { return std::to_string(13800000000LL + i); }

class Stack final {
 public:
  // `fleet`: the configuration the platform pushes (empty: none);
  // `serverSettings`: more lines of the "server:" section, each "  key: value\n";
  // `extraConfig` is appended to the configuration file (whole YAML sections).
  explicit Stack(const std::string& fleet, const std::string& logLevel = "5",
                 const std::string& serverSettings = "", const std::string& extraConfig = "",
                 const std::string& logFormat = "json") {
    fake_platform::Options po;
    po.start_config = fleet;
    auto started = fake_platform::FakePlatform::Start(po);
    if (!started) throw std::runtime_error(started.error().text());
    platform = std::move(*started);
    port = test_support::FreePort();
    log_path = dir.path() + "/driver.log";
    test_support::WriteFile(dir.path() + "/config.yaml",
                            fmt::format("serviceId: svc1\nproject: proj\ndriver:\n  id: drv1\n  name: jt808\n"
                                        "driverGrpc:\n  host: 127.0.0.1\n  port: {}\n  waitTime: 1s\n"
                                        "log:\n  level: {}\n  format: {}\n  output: stdout\n"
                                        "mq:\n  type: mqtt\n  timeout: 10s\n  mqtt:\n    host: 127.0.0.1\n"
                                        "    port: {}\nserver:\n  port: {}\n{}attachments:\n  dir: {}\n",
                                        platform->port(), logLevel, logFormat, broker.port(), port,
                                        serverSettings, AttachmentDir()) +
                                extraConfig);
    driver = std::make_unique<test_support::Process>(
        std::vector<std::string>{DRIVER_BINARY, "--config", dir.path() + "/"}, std::vector<std::string>{},
        log_path);
    if (!test_support::WaitForPort(port, std::chrono::steady_clock::now() + std::chrono::seconds(20),
                                   driver.get())) {
      throw std::runtime_error("driver did not open its port:\n" + Log());
    }
  }
  ~Stack() {
    if (driver) driver->Stop();
    if (platform) platform->Shutdown();
  }

  // Where the driver stores alarm attachment files.
  std::string AttachmentDir() const { return dir.path() + "/attachments"; }

  std::string Log() const {
    std::ifstream in(log_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  test_support::TempDir dir;
  test_support::Mosquitto broker;
  std::unique_ptr<fake_platform::FakePlatform> platform;
  std::uint16_t port = 0;
  std::string log_path;
  std::unique_ptr<test_support::Process> driver;
};

}  // namespace terminal_it
