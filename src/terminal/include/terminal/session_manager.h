#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/encoding.h"
#include "common/result.h"
#include "jt808/session.h"
#include "terminal/concurrent_map.h"

namespace terminal {

// The session record shared with the codec's reply-header generator. Its
// `Conn` holds a ConnRef of the terminal service.
using Session = jt808::Session;

class Connection;
// What a session's `Conn` points to: the connection, without keeping it alive.
using ConnRef = std::weak_ptr<Connection>;

// The connection a session reaches, if it is still open.
std::shared_ptr<Connection> SessionConnection(const Session& s);
// A `Conn` value for `conn`.
std::shared_ptr<void> MakeConnRef(const std::shared_ptr<Connection>& conn);

// The session store with its two indexes (by session identifier and by phone
// number). Safe for use from any thread.
class SessionManager final : public jt808::SessionStore {
 public:
  // Stores `session` under `id` and indexes it by its phone number.
  void Put(const std::string& id, const Session& session) override;
  // A copy of the session stored under `id`.
  common::Result<Session> GetBySessionID(const std::string& id) const;
  // A copy of the session last indexed under `mobile`.
  common::Result<Session> GetByMobileNumber(const std::string& mobile) const;
  // Removes the session and its phone index entry; the entry is kept when it
  // already points to another session (a terminal that reconnected).
  common::Status RemoveBySessionID(const std::string& id);

  // Runs `step` on the session as one step with respect to every other sender
  // on it, and stores the record `step` leaves when it succeeds. The record is
  // `proposed` with the stored serial number when a session is stored under
  // `id`, else `proposed` as it is. Used to take and advance serial numbers.
  common::Result<common::Bytes> Step(const std::string& id, const Session& proposed,
                                     const std::function<common::Result<common::Bytes>(Session&)>& step);
  // The same on the stored session only; fails like GetBySessionID when none is stored.
  common::Result<common::Bytes> StepStored(
      const std::string& id, const std::function<common::Result<common::Bytes>(Session&)>& step);

  std::size_t Size() const { return sessions_.Size(); }

 private:
  ConcurrentMap<Session> sessions_;
  ConcurrentMap<std::string> mobiles_;
};

}  // namespace terminal
