// The App operations that report to the platform; the work is the Reporter's.
#include "runtime/app.h"
#include "runtime/client.h"
#include "runtime/reporter.h"

namespace runtime {

// The Reporter is built for this one call from the application's parts. cli_ is null until Start
// has stored the client; until then the call gives back an error instead of reaching the platform.
common::Status Application::FindDevice(const common::Context& ctx, const std::string& table,
                                       const std::string& id, nlohmann::json& destination) {
  return Reporter(*mq_, *tables_, cli_.get()).FindDevice(ctx, table, id, destination);
}

// The level text becomes the third part of the broker topic, after "logs" and the project, so
// changing the word here moves the lines to another topic for whoever subscribes by level.
void Application::LogDebug(const std::string& table, const std::string& id, const nlohmann::json& message) {
  Reporter(*mq_, *tables_, cli_.get()).Log("debug", table, id, message);
}

void Application::LogError(const std::string& table, const std::string& id, const nlohmann::json& message) {
  Reporter(*mq_, *tables_, cli_.get()).Log("error", table, id, message);
}

void Application::LogInfo(const std::string& table, const std::string& id, const nlohmann::json& message) {
  Reporter(*mq_, *tables_, cli_.get()).Log("info", table, id, message);
}

void Application::LogWarn(const std::string& table, const std::string& id, const nlohmann::json& message) {
  Reporter(*mq_, *tables_, cli_.get()).Log("warn", table, id, message);
}

common::Status Application::RunLog(const common::Context& ctx, const Log& log) {
  return Reporter(*mq_, *tables_, cli_.get()).RunLog(ctx, log);
}

// The outcome is the return value, so the calling thread is held until it is known; the Async
// forms report through `done` instead.
common::Status Application::UpdateTableData(const common::Context& ctx, const std::string& table,
                                            const std::string& id, const TableFields& data) {
  return Reporter(*mq_, *tables_, cli_.get()).UpdateTableData(ctx, table, id, data);
}

void Application::UpdateTableDataAsync(const common::Context& ctx, const std::string& table,
                                       const std::string& id, const TableFields& data, Done done) {
  // The temporary Reporter is gone when this statement ends, while `done` may run later, so
  // pending work must not refer back to it.
  Reporter(*mq_, *tables_, cli_.get()).UpdateTableDataAsync(ctx, table, id, data, std::move(done));
}

void Application::UpdateTableDataJsonAsync(const common::Context& ctx, const std::string& table,
                                           const std::string& id, std::string data, Done done) {
  // The Reporter gets `data` as a view of this parameter, which is valid only until this function
  // returns.
  Reporter(*mq_, *tables_, cli_.get()).UpdateTableDataJsonAsync(ctx, table, id, data, std::move(done));
}

void App::UpdateTableDataJsonAsync(const common::Context& ctx, const std::string& table,
                                   const std::string& id, std::string data, Done done) {
  // Parsing without exceptions turns bad text into a discarded value, which is no object, so
  // broken text and [1,2] both take the error below. {"speed":60} passes on one field, and {}
  // passes on none.
  auto doc = nlohmann::json::parse(data, nullptr, false);
  if (!doc.is_object()) return done(common::Fail("记录数据不是JSON对象"));
  TableFields fields;
  for (auto& [k, v] : doc.items()) fields.emplace(k, std::move(v));
  UpdateTableDataAsync(ctx, table, id, fields, std::move(done));
}

common::Status Application::WriteEvent(const common::Context& ctx, const Event& event) {
  return Reporter(*mq_, *tables_, cli_.get()).WriteEvent(ctx, event);
}

common::Status Application::WriteWarning(const common::Context& ctx, const Warn& warn) {
  return Reporter(*mq_, *tables_, cli_.get()).WriteWarning(ctx, warn);
}

common::Status Application::WriteWarningRecovery(const common::Context& ctx, const std::string& table,
                                                 const std::string& id, const WarnRecovery& recovery) {
  return Reporter(*mq_, *tables_, cli_.get()).WriteWarningRecovery(ctx, table, id, recovery);
}

}  // namespace runtime
