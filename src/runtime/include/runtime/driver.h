#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/result.h"
#include "runtime/entity.h"

namespace runtime {

class App;

// Completion of an asynchronous App operation. Called exactly once, on a
// thread of the runtime: callers post back to their own executor.
using Done = std::function<void(common::Status)>;

// Field name (may be a dotted path such as "device.settings.authCode") to value.
using TableFields = std::map<std::string, nlohmann::json>;

// What a protocol driver implements; the runtime calls it for every platform request.
// The context ends once the result has been sent (or at the request deadline).
class Driver {
 public:
  virtual ~Driver() = default;
  virtual common::Result<nlohmann::json> BatchRun(const common::Context& ctx, App& app,
                                                  const BatchCommand& command) = 0;
  virtual common::Result<nlohmann::json> Debug(const common::Context& ctx, App& app,
                                               const common::Bytes& data) = 0;
  virtual common::Result<nlohmann::json> HttpProxy(const common::Context& ctx, App& app, const std::string& type,
                                                   const std::map<std::string, std::vector<std::string>>& headers,
                                                   const common::Bytes& body) = 0;
  virtual common::Result<nlohmann::json> Run(const common::Context& ctx, App& app, const Command& command) = 0;
  virtual common::Result<std::string> Schema(const common::Context& ctx, App& app) = 0;
  // The pushed start configuration, as the raw JSON bytes.
  virtual common::Status Start(const common::Context& ctx, App& app, const common::Bytes& config) = 0;
  virtual common::Status Stop(const common::Context& ctx, App& app) = 0;
  virtual common::Result<nlohmann::json> WriteTag(const common::Context& ctx, App& app, const Command& command) = 0;
};

// What the runtime offers a protocol driver. Blocking forms may wait on the
// network: call them only from platform request tasks, never from an I/O
// thread; I/O threads use the ...Async forms.
class App {
 public:
  virtual ~App() = default;
  // Reads a platform record into `destination`.
  virtual common::Status FindDevice(const common::Context& ctx, const std::string& table, const std::string& id,
                                    nlohmann::json& destination) = 0;
  virtual std::string GetProjectId() const = 0;
  // Platform log lines for the per-device log view; they never block.
  virtual void LogDebug(const std::string& table, const std::string& id, const nlohmann::json& message) = 0;
  virtual void LogError(const std::string& table, const std::string& id, const nlohmann::json& message) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id, const nlohmann::json& message) = 0;
  virtual void LogWarn(const std::string& table, const std::string& id, const nlohmann::json& message) = 0;
  virtual common::Status RunLog(const common::Context& ctx, const Log& log) = 0;
  // Runs the application until a stop signal; ends the process.
  [[noreturn]] virtual void Start(Driver& driver) = 0;
  virtual common::Status UpdateTableData(const common::Context& ctx, const std::string& table,
                                         const std::string& id, const TableFields& data) = 0;
  virtual void UpdateTableDataAsync(const common::Context& ctx, const std::string& table, const std::string& id,
                                    const TableFields& data, Done done) = 0;
  // The same update with `data` given as the text of its JSON object, written
  // by the caller in the order the platform is to see it: for updates made on
  // every message, which need no field map. This form parses `data` into
  // fields and makes the update above; the application sends the text as it is.
  virtual void UpdateTableDataJsonAsync(const common::Context& ctx, const std::string& table,
                                        const std::string& id, std::string data, Done done);
  virtual common::Status WriteEvent(const common::Context& ctx, const Event& event) = 0;
  // Blocks until the broker's outcome: never call it on a terminal I/O thread,
  // whose publishes may wait under load for the thread's own timer.
  virtual common::Status WritePoints(const common::Context& ctx, const Point& point) = 0;
  // Reads `point` before it returns (the document is built at once), so the
  // caller may reuse it for the next point while this one is being published.
  virtual void WritePointsAsync(const common::Context& ctx, const Point& point, Done done) = 0;
  virtual common::Status WriteWarning(const common::Context& ctx, const Warn& warn) = 0;
  virtual common::Status WriteWarningRecovery(const common::Context& ctx, const std::string& table,
                                              const std::string& id, const WarnRecovery& recovery) = 0;
};

}  // namespace runtime
