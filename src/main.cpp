// Entry point of jt808-driver: configuration, start-up, then the application
// runs until an interrupt or termination signal.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "logging/logger.h"
#include "runtime/app.h"
#include "runtime/config_loader.h"
#include "runtime/driver.h"

namespace {

// Stands in for the JT/T 808 driver until it is wired in: every platform
// request is answered with "not configured", and stopping always succeeds.
class UnconfiguredDriver final : public runtime::Driver {
 public:
  common::Result<nlohmann::json> BatchRun(const common::Context&, runtime::App&,
                                          const runtime::BatchCommand&) override {
    return NotConfigured();
  }
  common::Result<nlohmann::json> Debug(const common::Context&, runtime::App&, const common::Bytes&) override {
    return NotConfigured();
  }
  common::Result<nlohmann::json> HttpProxy(const common::Context&, runtime::App&, const std::string&,
                                           const std::map<std::string, std::vector<std::string>>&,
                                           const common::Bytes&) override {
    return NotConfigured();
  }
  common::Result<nlohmann::json> Run(const common::Context&, runtime::App&,
                                     const runtime::Command&) override {
    return NotConfigured();
  }
  common::Result<std::string> Schema(const common::Context&, runtime::App&) override {
    return common::Fail("not configured");
  }
  common::Status Start(const common::Context&, runtime::App&, const common::Bytes&) override {
    return common::Fail("not configured");
  }
  common::Status Stop(const common::Context&, runtime::App&) override { return common::Ok(); }
  common::Result<nlohmann::json> WriteTag(const common::Context&, runtime::App&,
                                          const runtime::Command&) override {
    return NotConfigured();
  }

 private:
  static common::Unexpected NotConfigured() { return common::Fail("not configured"); }
};

}  // namespace

int main(int argc, char** argv) {
  runtime::LoadProcessConfig(argc, argv);  // ends the process when the configuration cannot be loaded

  logging::StdLogf("版本:  v{}", JT808_VERSION);

  auto app = runtime::Application::NewApp();
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().text().c_str());
    return 2;
  }

  UnconfiguredDriver driver;
  (*app)->Start(driver);  // returns only by ending the process
}
