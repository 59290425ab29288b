#include "terminal/session_manager.h"

#include <fmt/format.h>

namespace terminal {
namespace {

common::Error NoSession(const std::string& id) {
  return common::Error(fmt::format("sessionMap中没有sessionID为{}的session", id),
                       common::ErrorCode::kNotFound);
}

}  // namespace

std::shared_ptr<Connection> SessionConnection(const Session& s) {
  if (!s.Conn) return nullptr;
  return std::static_pointer_cast<ConnRef>(s.Conn)->lock();
}

std::shared_ptr<void> MakeConnRef(const std::shared_ptr<Connection>& conn) {
  return std::make_shared<ConnRef>(conn);
}

void SessionManager::Put(const std::string& id, const Session& session) {
  if (!session.MobileNumber.empty()) mobiles_.Store(session.MobileNumber, id);
  sessions_.Store(id, session);
}

common::Result<Session> SessionManager::GetBySessionID(const std::string& id) const {
  auto s = sessions_.Load(id);
  if (!s) return common::Fail(NoSession(id));
  return std::move(*s);
}

common::Result<Session> SessionManager::GetByMobileNumber(const std::string& mobile) const {
  auto id = mobiles_.Load(mobile);
  if (!id) {
    return common::Fail(
        common::Error(fmt::format("mobileNumberMap中没有对应终端手机号为{}的sessionID", mobile),
                      common::ErrorCode::kNotFound));
  }
  return GetBySessionID(*id);
}

common::Status SessionManager::RemoveBySessionID(const std::string& id) {
  if (id.empty()) return common::Fail("传入的要删除的sessionID为空");
  auto s = GetBySessionID(id);
  if (!s) {
    return common::Fail(common::Wrapf(s.error(), "获取sessionID为{}的session失败:{}", id, s.error().text()));
  }
  if (!s->MobileNumber.empty()) {
    mobiles_.DeleteIf(s->MobileNumber, [&id](const std::string& indexed) { return indexed == id; });
  }
  sessions_.Delete(id);
  return {};
}

common::Result<common::Bytes> SessionManager::Step(
    const std::string& id, const Session& proposed,
    const std::function<common::Result<common::Bytes>(Session&)>& step) {
  std::string indexMobile;
  auto out = sessions_.Update(id, [&](std::optional<Session>& stored) -> common::Result<common::Bytes> {
    Session s = proposed;
    if (stored) s.CurrentFlowId = stored->CurrentFlowId;
    auto r = step(s);
    if (!r) return r;
    indexMobile = s.MobileNumber;
    stored = std::move(s);
    return r;
  });
  if (out && !indexMobile.empty()) mobiles_.Store(indexMobile, id);
  return out;
}

common::Result<common::Bytes> SessionManager::StepStored(
    const std::string& id, const std::function<common::Result<common::Bytes>(Session&)>& step) {
  return sessions_.Update(id, [&](std::optional<Session>& stored) -> common::Result<common::Bytes> {
    if (!stored) return common::Fail(NoSession(id));
    Session s = *stored;
    auto r = step(s);
    if (r) stored = std::move(s);
    return r;
  });
}

}  // namespace terminal
