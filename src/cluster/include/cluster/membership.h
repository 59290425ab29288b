#pragma once

// What the terminal service sees of the group of driver instances it belongs
// to: no broker here, only the decisions the driver asks for and the
// callbacks it offers.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cluster/protocol.h"
#include "common/result.h"

namespace cluster {

// What the driver offers the group. Called on the group's own thread, or on
// a worker thread for RunCommand; never on the broker connector's thread.
class Local {
 public:
  virtual ~Local() = default;
  // The session on which this instance serves `vehicle` now, if it does.
  virtual std::optional<std::string> SessionOf(const std::string& vehicle) = 0;
  // Every vehicle served here, with its session.
  virtual std::vector<std::pair<std::string, std::string>> Held() = 0;
  // Another instance serves `vehicle` now: close the connection here without
  // marking the vehicle offline.
  virtual void TakenOver(const std::string& vehicle, const std::string& byInstance) = 0;
  // Runs a command forwarded by another instance the way a local one runs, by
  // `deadline` at the latest. May block.
  virtual common::Result<nlohmann::json> RunCommand(const CommandRequest& request,
                                                    std::chrono::steady_clock::time_point deadline) = 0;
  // The instance that served `vehicle` went away and the terminal did not come
  // back within the grace period: publish its offline point. May block.
  virtual void MarkOffline(const std::string& vehicle) = 0;
  // This instance claims `vehicle` again after its claim was lost (withdrawn
  // by a survivor that took this instance for gone, which marked it offline):
  // publish its online point. May block.
  virtual void MarkOnline(const std::string& vehicle) = 0;
};

// This instance's membership of a group.
class Membership {
 public:
  virtual ~Membership() = default;
  // The driver that serves the terminals; nullptr detaches it (its end).
  virtual void Attach(Local* local) = 0;
  // A terminal authenticated for `vehicle` on `session` here. Never blocks.
  virtual void Claim(const std::string& vehicle, const std::string& session) = 0;
  // The session ended here in the normal way: the claim is withdrawn when it
  // still is the group's last claim for the vehicle. Never blocks.
  virtual void Release(const std::string& vehicle, const std::string& session) = 0;
  // Sends a command for `vehicle`, which has no session here, to the instance
  // that holds it and waits for its answer until `deadline`. Nullopt when no
  // live instance holds it (after waiting up to the claim wait for one), when
  // it turns out to be held here, or while the broker is away: the caller then
  // takes the local path. Blocks.
  virtual std::optional<common::Result<nlohmann::json>> Forward(const std::string& vehicle, CommandRequest request,
                                                                std::chrono::steady_clock::time_point deadline) = 0;
};

// The membership of the process, when the configuration names a group (made
// by the runtime at start, picked up by the driver at its first Start).
std::shared_ptr<Membership> ProcessMembership();
void SetProcessMembership(std::shared_ptr<Membership> membership);

}  // namespace cluster
