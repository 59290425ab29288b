#pragma once

#include <memory>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "runtime/device_tables.h"
#include "runtime/driver.h"

namespace runtime {

// The gRPC session with the platform's driver service: the session loop
// (dial, seven request streams, health checks, restart after WaitTime) and the
// unary calls the App operations make.
class Client final {
 public:
  // Creates the client and starts its session loop in the background.
  static std::unique_ptr<Client> Start(App& app, Driver& driver, std::shared_ptr<DeviceTables> tables);
  ~Client();

  // Ends the session loop and closes the connection.
  void Stop();

  class Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
