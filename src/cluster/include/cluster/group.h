#pragma once

// Several driver instances behind one balancer, acting as one driver through
// the MQTT broker they share: each knows which instance holds which vehicle,
// a command reaches the instance that holds its vehicle, and a vehicle has one
// session across the group. The topics and payloads are in protocol.h.

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/membership.h"
#include "cluster/protocol.h"
#include "cluster/signing.h"
#include "common/result.h"
#include "mq/config.h"
#include "mq/mq.h"

namespace cluster {

struct Options {
  std::string Name;      // the group; every instance of it uses the same name
  std::string Instance;  // this instance, unique in the group
  // The key every instance of the group signs and checks the group's
  // messages with; a group does not start without it.
  std::string Secret;
  // How long a command for a vehicle no live instance holds waits for a claim.
  std::chrono::milliseconds ClaimWait{2000};
  // How long the vehicles of an instance that went away stay claimed by it
  // (their terminals reconnect elsewhere meanwhile) before they are marked offline.
  std::chrono::milliseconds OfflineGrace{10000};
  // Claims and withdrawals of this instance waiting for the broker at once;
  // the rest wait in the group, the latest per vehicle.
  std::size_t MaxInFlight = 256;
  // How long the claims and withdrawals wait after the connector refused one
  // while the link is up before they are tried again.
  std::chrono::milliseconds RetryDelay{100};
  // Commands forwarded here from other instances that run at once; past it
  // the origin is refused at once.
  std::size_t MaxCommands = 64;
};

// The liveness will of `options` (the instance's signed end): set on the MQTT
// configuration before the connector is made.
mq::MQTTWill LivenessWill(const Options& options);

// One instance's membership of a group.
class Group final : public Membership, public std::enable_shared_from_this<Group> {
 public:
  // Subscribes to the group's topics and announces this instance. `mq` must
  // outlive the group's Stop. Fails without a secret, in a build that cannot
  // sign, or when a subscription fails.
  static common::Result<std::shared_ptr<Group>> Start(mq::MQ& mq, Options options);
  ~Group() override;

  const Options& options() const { return options_; }

  void Attach(Local* local) override;
  void Claim(const std::string& vehicle, const std::string& session) override;
  void Release(const std::string& vehicle, const std::string& session) override;
  std::optional<common::Result<nlohmann::json>> Forward(const std::string& vehicle, CommandRequest request,
                                                        std::chrono::steady_clock::time_point deadline) override;

  // Connected to the broker and in step with the group's state.
  bool Ready() const;
  // The last claim seen for `vehicle`.
  std::optional<Holder> HolderOf(const std::string& vehicle) const;
  // The instances seen live (this one included while connected).
  std::set<std::string> LiveInstances() const;
  // Messages dropped because their signature was missing or wrong.
  std::uint64_t Rejected() const { return rejected_.load(); }

  // Announces this instance's end (its liveness is deleted) and stops
  // handling the group's messages. Waits for forwarded commands still running.
  void Stop(std::chrono::milliseconds deadline = std::chrono::seconds(3));

 private:
  class Watch;
  explicit Group(mq::MQ& mq, Options options);
  common::Status Subscribe();
  // The subscriptions to the group's retained state (liveness and claims).
  common::Status SubscribeState();
  void OnConnect();
  // Publishes this instance's liveness and the synchronisation mark.
  void Announce();
  void ForgetLocked();
  void OnLost();
  // Broker messages, handled on the group's thread in the order they came.
  void OnInstance(const std::string& instance, const std::string& payload);
  void OnHolder(const std::string& vehicle, const std::string& payload);
  void OnCommand(const std::string& payload);
  void OnReply(const std::string& payload);
  void Synchronised();
  void InstanceGone(const std::string& instance);
  void ExpireInstance(const std::string& instance);
  void PublishClaim(const std::string& vehicle, const std::string& session);
  void PublishWithdrawal(const std::string& vehicle);
  // The wanted state of a vehicle on the broker: a claim (with its session)
  // or a withdrawal (no session).
  struct Wanted {
    std::string Payload;
    std::optional<std::string> Session;
    std::uint64_t Epoch = 0;  // the link it was wanted on
  };
  // Queues `wanted` for `vehicle`, replacing a state of it still waiting.
  void Want(const std::string& vehicle, Wanted wanted);
  // Sends waiting states while fewer than MaxInFlight are out (group's thread).
  void Pump();
  void SchedulePumpLocked();
  // Publishes `wanted`, its vehicle marked in flight.
  void Send(const std::string& vehicle, Wanted wanted);
  void Published(const std::string& vehicle, Wanted wanted, common::Status st);
  // Calls MarkOffline (online false) or MarkOnline for `vehicles` on a worker thread.
  void MarkOnWorker(std::vector<std::string> vehicles, bool online);
  void Publish(std::vector<std::string> topic, std::string payload, bool retain,
               std::function<void(common::Status)> done = nullptr);
  void Post(std::function<void()> fn);
  // Calls `fn` with the attached driver, if any.
  template <typename Fn>
  void WithLocal(Fn&& fn);
  bool LiveLocked(const std::string& instance) const;
  // The body of a message received on `topic`, or nullopt (counted, and
  // warned about now and then) when its signature is missing or wrong.
  template <typename Fn>
  static mq::Handler Route(std::weak_ptr<Group> weak, Fn fn);
  // A foreign message on the topic of a retained message of ours puts ours back.
  std::optional<std::string> Open(const std::string& topic, const std::vector<std::string>& segments,
                                  const common::Bytes& payload);
  // Claims `vehicle` again when it is ours and served here.
  void Restore(const std::string& vehicle);
  // Replies to a forwarded command at once, without running it.
  void Refuse(const CommandRequest& request, std::string error);
  std::string NextId();

  mq::MQ& mq_;
  const Options options_;
  const Signer signer_;
  std::atomic<std::uint64_t> rejected_{0};
  std::atomic<std::int64_t> rejectLoggedMs_{0};
  std::shared_ptr<Watch> watch_;

  // The group's thread: broker messages, timers and the driver's callbacks.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool connected_ = false;
  bool synced_ = false;  // the retained state arrived since the last connect
  bool stopped_ = false;
  std::string syncNonce_;
  std::uint64_t counter_ = 0;
  std::map<std::string, Holder> holders_;  // vehicle -> last claim seen
  std::set<std::string> live_;             // instances whose liveness is present
  // Claims published here whose copy has not come back from the broker:
  // vehicle -> session. A foreign claim seen meanwhile was ordered before ours.
  std::map<std::string, std::string> pending_;
  // Sessions that ended here while the broker was away: vehicle -> session.
  std::map<std::string, std::string> releasedWhileAway_;
  // The claim pump. A vehicle is in outOrder_ while it has a state in
  // outbox_ and none in flight: one state per vehicle is out at a time, so
  // the broker sees them in the order they were wanted.
  std::map<std::string, Wanted> outbox_;
  std::deque<std::string> outOrder_;
  std::set<std::string> inFlight_;
  std::uint64_t epoch_ = 0;  // bumped whenever the link's state is forgotten
  bool pumpPosted_ = false;
  bool pumpPaused_ = false;  // after a refusal, until the retry delay is over
  std::uint64_t refused_ = 0;
  std::chrono::steady_clock::time_point refusalLogged_{};
  std::map<std::string, std::shared_ptr<asio::steady_timer>> graceTimers_;
  struct Waiting {
    std::optional<CommandReply> reply;
  };
  std::map<std::string, std::shared_ptr<Waiting>> waiting_;  // correlation id -> answer
  int workers_ = 0;   // threads of the group running (forwarded commands, marks)
  std::size_t commands_ = 0;  // forwarded commands running here
  // Forwarded commands taken here: id -> the origin's deadline (Unix ms). A
  // copy of one within its deadline is not run again; past it, it is dropped anyway.
  std::map<std::string, std::int64_t> taken_;

  std::shared_mutex localMu_;
  Local* local_ = nullptr;
};

}  // namespace cluster
