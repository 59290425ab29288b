// The driver process as the integration tests run it: the process's main
// sequence (configuration, version line, application, JT/T 808 driver, start).
#include <cstdio>
#include <cstdlib>

#include "runtime/app.h"
#include "runtime/config.h"
#include "runtime/config_loader.h"
#include "terminal/jt808_driver.h"

int main(int argc, char** argv) {
  runtime::LoadProcessConfig(argc, argv);
  std::printf("jt808-driver %s\n", JT808_VERSION);
  std::fflush(stdout);
  auto app = runtime::Application::NewApp();
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().text().c_str());
    return 2;
  }
  auto driver = terminal::NewJT808Driver();
  (*app)->Start(*driver);
}
