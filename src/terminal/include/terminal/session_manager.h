#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"
#include "terminal/concurrent_map.h"
#include "terminal/session.h"

namespace terminal {

// The session store with its two indexes (by session identifier and by phone
// number). Safe for use from any thread.
class SessionManager final {
 public:
  // Stores `session` under `id` and indexes it by its phone number.
  void Put(const std::string& id, const Session& session);
  // A copy of the session stored under `id`.
  common::Result<Session> GetBySessionID(const std::string& id) const;
  // A copy of the session last indexed under `mobile`.
  common::Result<Session> GetByMobileNumber(const std::string& mobile) const;
  // Removes the session and its phone index entry; the entry is kept when it
  // already points to another session (a terminal that reconnected).
  common::Status RemoveBySessionID(const std::string& id);

  // Builds a frame to the session's terminal with the session's serial
  // number, taken and advanced (65535 wraps to 0) as one step with respect to
  // every other sender on the session. The record stored afterwards is
  // `proposed` when given (keeping the stored serial number), else the stored
  // one, with the next serial number and the current time. Fails, changing
  // nothing, when there is no record, when it has not authenticated, or when
  // `encode` fails.
  using FrameEncoder = std::function<common::Result<common::Bytes>(std::uint16_t serial)>;
  common::Result<common::Bytes> HeadFrame(const std::string& id, const Session* proposed,
                                          const FrameEncoder& encode);

  std::size_t Size() const { return sessions_.Size(); }
  // Copies of every session (for the live session list).
  std::vector<Session> Snapshot() const { return sessions_.Values(); }

 private:
  ConcurrentMap<Session> sessions_;
  ConcurrentMap<std::string> mobiles_;
};

}  // namespace terminal
