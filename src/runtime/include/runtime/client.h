#pragma once

#include <functional>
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
  // Completion of an asynchronous unary call: the response's result bytes or the error.
  using CallDone = std::function<void(common::Result<std::string>)>;

  // Creates the client and starts its session loop in the background.
  static std::unique_ptr<Client> Start(App& app, Driver& driver, std::shared_ptr<DeviceTables> tables);
  // Creates the client without starting its loop: the owner stores the handle
  // first, so that requests served by the loop find it, then calls Run.
  static std::unique_ptr<Client> New(App& app, Driver& driver, std::shared_ptr<DeviceTables> tables);
  // Starts the session loop in the background; once only.
  void Run();
  // Stops the loop and waits for the request tasks still running.
  ~Client();

  // Ends the session loop and closes the connection. Request tasks in flight
  // keep running until their driver operation returns.
  void Stop();

  // Unary calls on the current connection. Each returns the response's result
  // bytes; a response with status false fails with its info text, a transport
  // failure with the gRPC status ("rpc error: code = ... desc = ..."), and a
  // call made before any connection exists fails too. `data` is the JSON
  // document of the request.
  common::Result<std::string> Event(const common::Context& ctx, std::string data);
  common::Result<std::string> CommandLog(const common::Context& ctx, std::string data);
  common::Result<std::string> UpdateTableData(const common::Context& ctx, std::string data);
  // Returns at once; `done` runs once on a gRPC thread and must not block.
  void UpdateTableDataAsync(const common::Context& ctx, std::string data, CallDone done);
  common::Result<std::string> FindTableData(const common::Context& ctx, const std::string& table,
                                            const std::string& id);

  // Request streams open right now.
  int StreamCount() const;

  class Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace runtime
