#include "terminal/session_manager.h"

#include <fmt/format.h>

#include <chrono>

namespace terminal {
namespace {

common::Error NoSession(const std::string& id) {
  return common::Error(fmt::format("sessionMap中没有sessionID为{}的session", id),
                       common::ErrorCode::kNotFound);
}

}  // namespace

void SessionManager::Put(const std::string& id, const Session& session) {
  // Only an authenticated terminal owns its phone number: a stranger who
  // registers with a known phone and plate must not divert the commands of,
  // or the offline point for, the vehicle's live connection.
  if (!session.MobileNumber.empty() && session.IsAuthenticated) mobiles_.Store(session.MobileNumber, id);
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

common::Result<common::Bytes> SessionManager::HeadFrame(const std::string& id, const Session* proposed,
                                                        const FrameEncoder& encode) {
  std::string indexMobile;
  auto out = sessions_.Update(id, [&](std::optional<Session>& stored) -> common::Result<common::Bytes> {
    if (!proposed && !stored) return common::Fail(NoSession(id));
    // Every reply and command advances the stored session in place; a
    // proposed session (registration, authentication) replaces it, keeping
    // the serial number already reached.
    std::optional<Session> fresh;
    if (proposed) {
      fresh = *proposed;
      if (stored) fresh->CurrentFlowId = stored->CurrentFlowId;
    }
    Session& s = fresh ? *fresh : *stored;
    if (!s.IsAuthenticated) {
      return common::Fail(common::Errorf("sessionID为{}的终端发来消息,但是该终端尚未鉴权", id));
    }
    auto frame = encode(s.CurrentFlowId);
    if (!frame) return frame;
    s.CurrentFlowId = static_cast<std::uint16_t>(s.CurrentFlowId + 1);
    s.LastCommunicateTimeStamp =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (fresh) {
      indexMobile = s.MobileNumber;
      stored = std::move(fresh);
    }
    return frame;
  });
  if (out && !indexMobile.empty()) mobiles_.Store(indexMobile, id);
  return out;
}

}  // namespace terminal
