// Entry point of jt808-driver: configuration, start-up, then the application
// runs until an interrupt or termination signal.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "logging/logger.h"
#include "logging/queued_sink.h"
#include "runtime/app.h"
#include "runtime/config_loader.h"
#include "runtime/driver.h"
#include "terminal/jt808_driver.h"

namespace {

// With JSON logs the lines written before the configured logger opens are
// JSON records too, so that every line of the log parses: on the configured
// standard stream, or on standard error when the log goes to a file (where
// these lines have always gone). Nullopt for text logs: their lines stay plain.
std::optional<logging::Logger> StartupJsonLogger(const logging::Config& cfg) {
  if (logging::FormatOf(cfg) != logging::Format::kJson) return std::nullopt;
  const bool toFile = cfg.Output == "file" && !cfg.OutputFile.empty();
  auto sink = cfg.Output == "stderr" || toFile ? logging::StderrSink() : logging::StdoutSink();
  return logging::Logger(logging::Format::kJson, std::move(sink), logging::Syslog{}, cfg.Level);
}

}  // namespace

int main(int argc, char** argv) {
  runtime::LoadProcessConfig(argc, argv);  // ends the process when the configuration cannot be loaded

  const auto json = StartupJsonLogger(runtime::Cfg().Log);
  if (json) {
    json->Infof("版本:  v{}", JT808_VERSION);
  } else {
    logging::StdLogf("版本:  v{}", JT808_VERSION);
  }

  auto app = runtime::Application::NewApp();
  if (!app) {
    // The version line waits in the log writer's queue: it goes first.
    logging::FlushLogs();
    if (json) {
      logging::Logger(logging::Format::kJson, logging::StderrSink(), logging::Syslog{})
          .Errorf("{}", app.error().text());
      logging::FlushLogs();
    } else {
      std::fprintf(stderr, "%s\n", app.error().text().c_str());
    }
    return 2;
  }

  auto driver = terminal::NewJT808Driver();  // opens the terminal listener at once
  (*app)->Start(*driver);                    // returns only by ending the process
}
