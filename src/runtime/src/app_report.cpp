#include "runtime/app.h"
#include "runtime/client.h"

namespace runtime {
namespace {

common::Error NotConnected() { return common::Error("grpc连接未建立"); }

}  // namespace

common::Status Application::FindDevice(const common::Context&, const std::string&, const std::string&,
                                       nlohmann::json&) {
  return common::Fail(NotConnected());
}

void Application::LogDebug(const std::string&, const std::string&, const nlohmann::json&) {}
void Application::LogError(const std::string&, const std::string&, const nlohmann::json&) {}
void Application::LogInfo(const std::string&, const std::string&, const nlohmann::json&) {}
void Application::LogWarn(const std::string&, const std::string&, const nlohmann::json&) {}

common::Status Application::RunLog(const common::Context&, const Log&) {
  return common::Fail(NotConnected());
}

common::Status Application::UpdateTableData(const common::Context&, const std::string&, const std::string&,
                                            const TableFields&) {
  return common::Fail(NotConnected());
}

void Application::UpdateTableDataAsync(const common::Context&, const std::string&, const std::string&,
                                       const TableFields&, Done done) {
  done(common::Fail(NotConnected()));
}

common::Status Application::WriteEvent(const common::Context&, const Event&) {
  return common::Fail(NotConnected());
}

common::Status Application::WriteWarning(const common::Context&, const Warn&) {
  return common::Fail(NotConnected());
}

common::Status Application::WriteWarningRecovery(const common::Context&, const std::string&,
                                                 const std::string&, const WarnRecovery&) {
  return common::Fail(NotConnected());
}

}  // namespace runtime
