#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/context.h"
#include "common/result.h"
#include "mq/mq.h"
#include "runtime/client.h"
#include "runtime/device_tables.h"
#include "runtime/driver.h"
#include "runtime/entity.h"

namespace runtime {

// The App operations that report to the platform: warnings and platform log
// lines on the broker, events, command logs and record reads and updates as
// unary calls. A light view over the application's parts, made per call.
class Reporter final {
 public:
  // `client` may be null: the session has not started, and every call fails.
  Reporter(mq::MQ& mq, const DeviceTables& tables, Client* client)
      : mq_(mq), tables_(tables), client_(client) {}

  common::Status FindDevice(const common::Context& ctx, const std::string& table, const std::string& id,
                            nlohmann::json& destination);
  // Publishes one platform log line under "logs", project, `level`, table, device;
  // never blocks and never fails.
  void Log(std::string_view level, const std::string& table, const std::string& id,
           const nlohmann::json& message);
  common::Status RunLog(const common::Context& ctx, const runtime::Log& log);
  common::Status UpdateTableData(const common::Context& ctx, const std::string& table, const std::string& id,
                                 const TableFields& data);
  void UpdateTableDataAsync(const common::Context& ctx, const std::string& table, const std::string& id,
                            const TableFields& data, Done done);
  // `data` is the text of the "data" object, placed in the request as it is.
  void UpdateTableDataJsonAsync(const common::Context& ctx, const std::string& table, const std::string& id,
                                std::string_view data, Done done);
  common::Status WriteEvent(const common::Context& ctx, const Event& event);
  common::Status WriteWarning(const common::Context& ctx, const Warn& warn);
  common::Status WriteWarningRecovery(const common::Context& ctx, const std::string& table,
                                      const std::string& id, const WarnRecovery& recovery);

 private:
  mq::MQ& mq_;
  const DeviceTables& tables_;
  Client* client_;
};

// Time in RFC 3339 form with whole seconds, in the local zone ("Z" when it is UTC).
std::string Rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace runtime
