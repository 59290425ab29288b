// Entry point of jt808-driver: configuration, start-up, then the application
// runs until an interrupt or termination signal.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "logging/logger.h"
#include "logging/queued_sink.h"
#include "runtime/app.h"
#include "runtime/config_loader.h"
#include "runtime/driver.h"
#include "terminal/jt808_driver.h"

int main(int argc, char** argv) {
  runtime::LoadProcessConfig(argc, argv);  // ends the process when the configuration cannot be loaded

  logging::StdLogf("版本:  v{}", JT808_VERSION);

  auto app = runtime::Application::NewApp();
  if (!app) {
    // The version line waits in the log writer's queue: it goes first.
    logging::FlushLogs();
    std::fprintf(stderr, "%s\n", app.error().text().c_str());
    return 2;
  }

  auto driver = terminal::NewJT808Driver();  // opens the terminal listener at once
  (*app)->Start(*driver);  // returns only by ending the process
}
