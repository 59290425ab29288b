#include "cluster/group.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "logging/logger.h"
#include "mq/context_keys.h"
#include "mq/topic.h"

namespace cluster {

namespace {

using Clock = std::chrono::steady_clock;

// What the answer of a forwarded command needs to travel back to the origin
// before the origin's own deadline.
constexpr std::chrono::milliseconds kReplyTransit{200};

common::Context PublishContext(bool retain) {
  return common::Context::Background().WithValue(mq::kQosKey, 1).WithValue(mq::kRetainKey, retain);
}

std::mutex g_processMu;
std::shared_ptr<Membership> g_process;

}  // namespace

mq::MQTTWill LivenessWill(const Options& options) {
  mq::MQTTWill will;
  will.Topic = InstanceTopic(options.Name, options.Instance);
  will.Payload = Signer(options.Secret).Seal(mq::JoinTopic(will.Topic, "/"), "");
  will.Retain = true;
  will.Qos = 1;
  return will;
}

std::shared_ptr<Membership> ProcessMembership() {
  std::lock_guard lock(g_processMu);
  return g_process;
}

void SetProcessMembership(std::shared_ptr<Membership> membership) {
  std::lock_guard lock(g_processMu);
  g_process = std::move(membership);
}

// Follows the broker connection for the group.
class Group::Watch final : public mq::Callback {
 public:
  explicit Watch(std::weak_ptr<Group> group) : group_(std::move(group)) {}
  common::Status Connect(mq::MQ&) override {
    if (auto g = group_.lock()) g->OnConnect();
    return common::Ok();
  }
  common::Status Lost(mq::MQ&) override {
    if (auto g = group_.lock()) g->OnLost();
    return common::Ok();
  }

 private:
  std::weak_ptr<Group> group_;
};

Group::Group(mq::MQ& mq, Options options)
    : mq_(mq), options_(std::move(options)), signer_(options_.Secret), work_(asio::make_work_guard(io_)) {
  std::random_device rd;
  counter_ = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

common::Result<std::shared_ptr<Group>> Group::Start(mq::MQ& mq, Options options) {
  if (options.Name.empty() || options.Instance.empty()) {
    return common::Fail("cluster: the group and the instance need a name");
  }
  if (!SigningAvailable()) {
    return common::Fail("cluster.name: this build has no OpenSSL, so the group's messages cannot be signed");
  }
  if (options.Secret.empty()) {
    return common::Fail("cluster.secret: a group of instances needs a shared secret to sign its messages");
  }
  std::shared_ptr<Group> g(new Group(mq, std::move(options)));
  g->thread_ = std::thread([raw = g.get()] { raw->io_.run(); });
  g->watch_ = std::make_shared<Watch>(g);
  if (auto st = g->Subscribe(); !st) {
    g->Stop(std::chrono::milliseconds(0));
    return common::Fail(st.error());
  }
  mq.Callback(g->watch_);
  // The connector is connected once made: announce at once.
  g->Announce();
  return g;
}

Group::~Group() {
  Stop(std::chrono::milliseconds(0));
}

// A handler that hands the message's last topic level (unescaped) and its
// body to `fn` on the group's thread, once its signature is checked.
template <typename Fn>
mq::Handler Group::Route(std::weak_ptr<Group> weak, Fn fn) {
  return [weak, fn](const std::string& topic, const std::vector<std::string>& segments,
                    const common::Bytes& payload) {
    auto g = weak.lock();
    if (!g || segments.empty()) return;
    auto body = g->Open(topic, segments, payload);
    if (!body) return;
    fn(*g, UnescapeSegment(segments.back()), std::move(*body));
  };
}

std::optional<std::string> Group::Open(const std::string& topic, const std::vector<std::string>& segments,
                                       const common::Bytes& payload) {
  auto body = signer_.Open(topic, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (body) return std::move(*body);
  const auto count = ++rejected_;
  // A retained message of ours the foreign one replaced on the broker is put back.
  if (segments.size() == 4) {
    std::string id = UnescapeSegment(segments[3]);
    if (segments[2] == "holder") {
      Post([this, vehicle = std::move(id)] { Restore(vehicle); });
    } else if (segments[2] == "instance" && id == options_.Instance) {
      Post([this] {
        bool connected = false;
        {
          std::lock_guard lock(mu_);
          connected = connected_;
        }
        if (connected) {
          Publish(InstanceTopic(options_.Name, options_.Instance), EncodeInstance(options_.Instance, UnixMillis()),
                  true);
        }
      });
    }
  }
  // One line now and then: whoever floods the group's topics does not flood the log.
  const std::int64_t now = UnixMillis();
  std::int64_t last = rejectLoggedMs_.load();
  if (now - last >= 10000 && rejectLoggedMs_.compare_exchange_strong(last, now)) {
    logging::DefaultRef().Warnf("集群{}: 丢弃签名缺失或有误的消息,主题{}({},累计{}条)", options_.Name, topic,
                                body.error().text(), count);
  }
  return std::nullopt;
}

common::Status Group::SubscribeState() {
  const auto ctx = common::Context::Background().WithValue(mq::kQosKey, 1);
  auto instances = InstanceTopic(options_.Name, "");
  instances.back() = "+";
  auto holders = HolderTopic(options_.Name, "");
  holders.back() = "+";
  auto st = mq_.Consume(ctx, instances, -1, Route(weak_from_this(), [](Group& g, std::string id, std::string body) {
                          g.Post([&g, id = std::move(id), body = std::move(body)] { g.OnInstance(id, body); });
                        }));
  if (!st) return st;
  return mq_.Consume(ctx, holders, -1, Route(weak_from_this(), [](Group& g, std::string id, std::string body) {
                       g.Post([&g, id = std::move(id), body = std::move(body)] { g.OnHolder(id, body); });
                     }));
}

common::Status Group::Subscribe() {
  if (auto st = SubscribeState(); !st) return st;
  const auto ctx = common::Context::Background().WithValue(mq::kQosKey, 1);
  auto st = mq_.Consume(ctx, CommandTopic(options_.Name, options_.Instance), -1,
                        Route(weak_from_this(), [](Group& g, std::string, std::string body) {
                          g.Post([&g, body = std::move(body)] { g.OnCommand(body); });
                        }));
  if (!st) return st;
  return mq_.Consume(ctx, ReplyTopic(options_.Name, options_.Instance), -1,
                     Route(weak_from_this(), [](Group& g, std::string, std::string body) {
                       g.Post([&g, body = std::move(body)] { g.OnReply(body); });
                     }));
}

void Group::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  // The group outlives its thread's work: Stop joins the thread before the
  // group goes.
  asio::post(io_, std::move(fn));
}

template <typename Fn>
void Group::WithLocal(Fn&& fn) {
  std::shared_lock lock(localMu_);
  if (local_ != nullptr) fn(*local_);
}

void Group::Attach(Local* local) {
  std::unique_lock lock(localMu_);
  local_ = local;
}

std::string Group::NextId() {
  // Called with mu_ held.
  return fmt::format("{:016x}", ++counter_);
}

bool Group::LiveLocked(const std::string& instance) const {
  if (instance == options_.Instance) return connected_;
  return live_.contains(instance);
}

void Group::Publish(std::vector<std::string> topic, std::string payload, bool retain,
                    std::function<void(common::Status)> done) {
  {
    // After Stop the connector may be closing: nothing more goes out.
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  auto sealed = signer_.Seal(mq::JoinTopic(topic, "/"), payload);
  mq_.PublishAsync(PublishContext(retain), std::move(topic), std::move(sealed),
                   [done = std::move(done)](common::Status st) {
                     if (!st) logging::DefaultRef().Warnf("集群消息发布失败:{}", st.error().text());
                     if (done) done(std::move(st));
                   });
}

void Group::OnConnect() {
  // On the connector's event thread, in the order of the link's events. What
  // was known before the link broke is forgotten first; subscribing again has
  // the broker send the retained claims and liveness anew, after that (the
  // connector's own renewal may have brought them before this ran). Until
  // the synchronisation mark is back, commands wait for the state.
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    ForgetLocked();
    connected_ = true;
  }
  changed_.notify_all();
  if (auto st = SubscribeState(); !st) {
    logging::DefaultRef().Warnf("集群{}: 重新订阅失败:{}", options_.Name, st.error().text());
  }
  Announce();
}

void Group::Announce() {
  Post([this] {
    std::string nonce;
    {
      std::lock_guard lock(mu_);
      connected_ = true;
      synced_ = false;
      syncNonce_ = nonce = NextId();
    }
    changed_.notify_all();
    Publish(InstanceTopic(options_.Name, options_.Instance), EncodeInstance(options_.Instance, UnixMillis()),
            true);
    // The broker sends the retained state of a subscription before it handles
    // the next packet of the same connection: once this mark comes back, the
    // claims and liveness of the whole group are known.
    Publish(ReplyTopic(options_.Name, options_.Instance), EncodeSync(nonce), false);
  });
}

void Group::ForgetLocked() {
  connected_ = false;
  // What waits in the pump belongs to the link that is gone.
  ++epoch_;
  outbox_.clear();
  outOrder_.clear();
  synced_ = false;
  holders_.clear();
  live_.clear();
  pending_.clear();
}

void Group::OnLost() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Nothing is known while away; the subscriptions bring it all back.
    ForgetLocked();
  }
  changed_.notify_all();
  logging::DefaultRef().Warnf("集群{}: 与消息服务器的连接断开,停止认领车辆", options_.Name);
}

void Group::OnInstance(const std::string& instance, const std::string& payload) {
  auto decoded = DecodeInstance(payload);
  if (!decoded) {
    logging::DefaultRef().Warnf("集群{}: 实例{}的存活消息无法解析:{}", options_.Name, instance,
                                decoded.error().text());
    return;
  }
  bool gone = false;
  bool republish = false;
  {
    std::lock_guard lock(mu_);
    if (!decoded->empty()) {
      live_.insert(instance);
    } else {
      live_.erase(instance);
      if (instance == options_.Instance) {
        // Our liveness was deleted (the will of an earlier connection of
        // ours): announced again while we are connected.
        republish = connected_;
      } else {
        // The signed end of an instance stays on the broker: one that went
        // before this link's state arrived is looked at by Synchronised, for
        // the vehicles it still holds.
        gone = synced_;
      }
    }
  }
  changed_.notify_all();
  if (republish) {
    Publish(InstanceTopic(options_.Name, options_.Instance), EncodeInstance(options_.Instance, UnixMillis()),
            true);
  }
  if (gone) InstanceGone(instance);
}

void Group::InstanceGone(const std::string& instance) {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || graceTimers_.contains(instance)) return;
    timer = std::make_shared<asio::steady_timer>(io_, options_.OfflineGrace);
    graceTimers_[instance] = timer;
  }
  logging::DefaultRef().Warnf("集群{}: 实例{}已离开,{}毫秒后仍由其认领的车辆记为离线", options_.Name, instance,
                              options_.OfflineGrace.count());
  timer->async_wait([this, instance](const std::error_code& ec) {
    {
      std::lock_guard lock(mu_);
      graceTimers_.erase(instance);
    }
    if (!ec) ExpireInstance(instance);
  });
}

void Group::ExpireInstance(const std::string& instance) {
  std::vector<std::string> vehicles;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || !synced_ || LiveLocked(instance)) return;
    // One survivor acts: the first live instance by name.
    std::set<std::string> survivors = live_;
    survivors.insert(options_.Instance);
    if (*survivors.begin() != options_.Instance) return;
    for (const auto& [vehicle, holder] : holders_) {
      if (holder.Instance == instance) vehicles.push_back(vehicle);
    }
  }
  for (const auto& vehicle : vehicles) {
    logging::DefaultRef().Infof("集群{}: 车辆{}随实例{}离线", options_.Name, vehicle, instance);
    PublishWithdrawal(vehicle);
  }
  MarkOnWorker(std::move(vehicles), false);
}

void Group::MarkOnWorker(std::vector<std::string> vehicles, bool online) {
  if (vehicles.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    ++workers_;
  }
  // A point waits for the broker: never on the group's thread.
  std::thread([self = shared_from_this(), vehicles = std::move(vehicles), online] {
    for (const auto& vehicle : vehicles) {
      self->WithLocal([&](Local& l) {
        if (online) {
          l.MarkOnline(vehicle);
        } else {
          l.MarkOffline(vehicle);
        }
      });
    }
    {
      std::lock_guard lock(self->mu_);
      --self->workers_;
    }
    self->changed_.notify_all();
  }).detach();
}

void Group::PublishClaim(const std::string& vehicle, const std::string& session) {
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    pending_[vehicle] = session;
    epoch = epoch_;
  }
  Want(vehicle, Wanted{EncodeHolder(Holder{options_.Instance, session, UnixMillis()}), session, epoch});
}

void Group::PublishWithdrawal(const std::string& vehicle) {
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    epoch = epoch_;
  }
  Want(vehicle, Wanted{std::string(), std::nullopt, epoch});
}

void Group::Want(const std::string& vehicle, Wanted wanted) {
  std::unique_lock lock(mu_);
  if (stopped_ || wanted.Epoch != epoch_) return;
  auto it = outbox_.find(vehicle);
  if (it != outbox_.end()) {
    // Not sent yet: only the latest state of the vehicle goes out. A claim
    // replaced before it left never comes back.
    if (it->second.Session) {
      if (auto p = pending_.find(vehicle);
          p != pending_.end() && p->second == *it->second.Session &&
          (!wanted.Session || *wanted.Session != p->second)) {
        pending_.erase(p);
      }
    }
    it->second = std::move(wanted);
    return;
  }
  if (!inFlight_.contains(vehicle) && outOrder_.empty() && !pumpPaused_ &&
      inFlight_.size() < std::max<std::size_t>(options_.MaxInFlight, 1)) {
    // Nothing waits before it: sent at once, from the caller's thread, so
    // that the broker sees the claims in the order the terminals came.
    inFlight_.insert(vehicle);
    lock.unlock();
    Send(vehicle, std::move(wanted));
    return;
  }
  outbox_.emplace(vehicle, std::move(wanted));
  // A vehicle with a state in flight goes back in line once that one is done.
  if (!inFlight_.contains(vehicle)) outOrder_.push_back(vehicle);
  SchedulePumpLocked();
}

void Group::SchedulePumpLocked() {
  if (pumpPosted_ || pumpPaused_ || stopped_) return;
  pumpPosted_ = true;
  asio::post(io_, [this] { Pump(); });
}

void Group::Pump() {
  std::vector<std::pair<std::string, Wanted>> batch;
  {
    std::lock_guard lock(mu_);
    pumpPosted_ = false;
    if (stopped_ || pumpPaused_) return;
    while (!outOrder_.empty() && inFlight_.size() < std::max<std::size_t>(options_.MaxInFlight, 1)) {
      std::string vehicle = std::move(outOrder_.front());
      outOrder_.pop_front();
      auto it = outbox_.find(vehicle);
      if (it == outbox_.end() || inFlight_.contains(vehicle)) continue;
      inFlight_.insert(vehicle);
      batch.emplace_back(std::move(vehicle), std::move(it->second));
      outbox_.erase(it);
    }
  }
  for (auto& [vehicle, wanted] : batch) Send(vehicle, std::move(wanted));
}

void Group::Send(const std::string& vehicle, Wanted wanted) {
  auto topic = HolderTopic(options_.Name, vehicle);
  auto payload = signer_.Seal(mq::JoinTopic(topic, "/"), wanted.Payload);
  mq_.PublishAsync(PublishContext(true), std::move(topic), std::move(payload),
                   [self = weak_from_this(), vehicle, wanted = std::move(wanted)](common::Status st) mutable {
                     auto g = self.lock();
                     if (!g) return;
                     // The connector may answer inline: handled on the group's thread.
                     g->Post([raw = g.get(), vehicle = std::move(vehicle), wanted = std::move(wanted),
                              st = std::move(st)]() mutable {
                       raw->Published(vehicle, std::move(wanted), std::move(st));
                     });
                   });
}

void Group::Published(const std::string& vehicle, Wanted wanted, common::Status st) {
  bool logRefusal = false;
  std::uint64_t refused = 0;
  std::string error;
  {
    std::lock_guard lock(mu_);
    inFlight_.erase(vehicle);
    const bool current = !stopped_ && connected_ && wanted.Epoch == epoch_;
    if (!st && current && !outbox_.contains(vehicle)) {
      // Refused while the link is up (the connector's queue is full): tried
      // again, first in line, after a short pause of the whole pump.
      outbox_.emplace(vehicle, std::move(wanted));
      outOrder_.push_front(vehicle);
      ++refused_;
      if (!pumpPaused_) {
        pumpPaused_ = true;
        auto timer = std::make_shared<asio::steady_timer>(io_, options_.RetryDelay);
        timer->async_wait([this, timer](const std::error_code&) {
          std::lock_guard l(mu_);
          pumpPaused_ = false;
          SchedulePumpLocked();
        });
      }
      const auto now = Clock::now();
      if (now - refusalLogged_ >= std::chrono::seconds(1)) {
        refusalLogged_ = now;
        logRefusal = true;
        refused = refused_;
        error = st.error().text();
      }
    } else {
      if (!st) {
        error = st.error().text();
        // Dropped: a newer state replaces it, or the link is gone (the
        // reconnect claims again what is served here).
        auto next = outbox_.find(vehicle);
        const bool again = next != outbox_.end() && next->second.Session == wanted.Session;
        if (wanted.Session && !again) {
          if (auto p = pending_.find(vehicle); p != pending_.end() && p->second == *wanted.Session) pending_.erase(p);
        }
      }
      if (outbox_.contains(vehicle)) outOrder_.push_back(vehicle);
    }
    SchedulePumpLocked();
  }
  if (logRefusal) {
    logging::DefaultRef().Warnf("集群{}: 消息服务器暂不接收认领,稍后重发(累计{}次):{}", options_.Name, refused, error);
  } else if (!st && !error.empty()) {
    logging::DefaultRef().Debugf("集群{}: 车辆{}的认领未发出:{}", options_.Name, vehicle, error);
  }
}

void Group::Restore(const std::string& vehicle) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || !connected_ || !synced_ || pending_.contains(vehicle)) return;
    auto it = holders_.find(vehicle);
    if (it == holders_.end() || it->second.Instance != options_.Instance) return;
  }
  std::optional<std::string> held;
  WithLocal([&](Local& l) { held = l.SessionOf(vehicle); });
  if (held) PublishClaim(vehicle, *held);
}

void Group::Claim(const std::string& vehicle, const std::string& session) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    releasedWhileAway_.erase(vehicle);
    // Away from the broker, or not yet in step: the claim is made once the
    // group's state is known (Synchronised).
    if (!connected_ || !synced_) return;
  }
  PublishClaim(vehicle, session);
}

void Group::Release(const std::string& vehicle, const std::string& session) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    if (!connected_ || !synced_) {
      // Its offline point is out: the claim left on the broker is withdrawn
      // at the next synchronisation without another one.
      releasedWhileAway_[vehicle] = session;
      return;
    }
    // A claim of ours still on its way is withdrawn when it comes back and
    // the session is gone (OnHolder).
    if (pending_.contains(vehicle)) return;
    auto it = holders_.find(vehicle);
    if (it == holders_.end() || it->second.Instance != options_.Instance || it->second.Session != session) return;
  }
  PublishWithdrawal(vehicle);
}

void Group::OnHolder(const std::string& vehicle, const std::string& payload) {
  auto decoded = DecodeHolder(payload);
  if (!decoded) {
    logging::DefaultRef().Warnf("集群{}: 车辆{}的认领消息无法解析:{}", options_.Name, vehicle,
                                decoded.error().text());
    return;
  }
  enum class Act { kNone, kReclaim, kWithdraw, kTakenOver } act = Act::kNone;
  std::string by;
  bool synced = false;
  {
    std::lock_guard lock(mu_);
    synced = synced_;
    if (!*decoded) {
      holders_.erase(vehicle);
    } else {
      const Holder& h = **decoded;
      holders_[vehicle] = h;
      if (h.Instance == options_.Instance) {
        if (auto it = pending_.find(vehicle); it != pending_.end() && it->second == h.Session) pending_.erase(it);
      }
      by = h.Instance;
    }
    if (synced && pending_.contains(vehicle)) {
      // A claim of ours comes after this one: ours wins.
      synced = false;
    }
  }
  changed_.notify_all();
  if (!synced) return;  // Synchronised decides for what was seen before
  std::optional<std::string> held;
  WithLocal([&](Local& l) { held = l.SessionOf(vehicle); });
  if (!*decoded) {
    // Withdrawn while the terminal is here (a survivor cleaning up after an
    // instance, crossing our claim): claimed again.
    if (held) act = Act::kReclaim;
  } else if (by == options_.Instance) {
    if (!held) {
      act = Act::kWithdraw;  // the session ended before its claim came back
    } else if (*held != (**decoded).Session) {
      act = Act::kReclaim;
    }
  } else if (held) {
    act = Act::kTakenOver;
  }
  switch (act) {
    case Act::kNone:
      break;
    case Act::kReclaim:
      PublishClaim(vehicle, *held);
      // Withdrawn by a survivor, which marked the vehicle offline.
      if (!*decoded) MarkOnWorker({vehicle}, true);
      break;
    case Act::kWithdraw:
      PublishWithdrawal(vehicle);
      break;
    case Act::kTakenOver:
      logging::DefaultRef().Infof("集群{}: 车辆{}已在实例{}上线,关闭本实例的连接", options_.Name, vehicle, by);
      WithLocal([&](Local& l) { l.TakenOver(vehicle, by); });
      break;
  }
}

void Group::Synchronised() {
  std::map<std::string, Holder> holders;
  std::map<std::string, std::string> released;
  {
    std::lock_guard lock(mu_);
    synced_ = true;
    holders = holders_;
    released.swap(releasedWhileAway_);
  }
  changed_.notify_all();
  std::vector<std::pair<std::string, std::string>> held;
  WithLocal([&](Local& l) { held = l.Held(); });
  std::set<std::string> heldVehicles;
  std::set<std::string> absent;  // instances that hold vehicles but are not live
  std::vector<std::string> stale;
  std::vector<std::string> regained;  // claimed again after our claim was gone
  for (const auto& [vehicle, session] : held) {
    heldVehicles.insert(vehicle);
    auto it = holders.find(vehicle);
    bool live = false;
    {
      std::lock_guard lock(mu_);
      if (pending_.contains(vehicle)) continue;  // claimed since the synchronisation
      live = it != holders.end() && LiveLocked(it->second.Instance);
    }
    if (it == holders.end() || it->second.Instance == options_.Instance || !live) {
      PublishClaim(vehicle, session);
      // Without our claim on the broker a survivor may have marked it offline.
      if (it == holders.end() || it->second.Instance != options_.Instance) regained.push_back(vehicle);
    } else {
      logging::DefaultRef().Infof("集群{}: 车辆{}已由实例{}认领,关闭本实例的连接", options_.Name, vehicle,
                                  it->second.Instance);
      const std::string by = it->second.Instance;
      WithLocal([&](Local& l) { l.TakenOver(vehicle, by); });
    }
  }
  for (const auto& [vehicle, holder] : holders) {
    if (holder.Instance == options_.Instance) {
      if (heldVehicles.contains(vehicle)) continue;
      // Claimed by this instance but no longer here: a session that ended
      // while the broker was away (its offline point is out), or one of a
      // run of this instance that ended without its clean stop.
      PublishWithdrawal(vehicle);
      if (!released.contains(vehicle)) stale.push_back(vehicle);
      continue;
    }
    std::lock_guard lock(mu_);
    if (!LiveLocked(holder.Instance)) absent.insert(holder.Instance);
  }
  for (const auto& instance : absent) InstanceGone(instance);
  MarkOnWorker(std::move(stale), false);
  MarkOnWorker(std::move(regained), true);
}

void Group::OnReply(const std::string& payload) {
  auto decoded = DecodeReplyMessage(payload);
  if (!decoded) {
    logging::DefaultRef().Warnf("集群{}: 指令应答无法解析:{}", options_.Name, decoded.error().text());
    return;
  }
  if (decoded->SyncNonce) {
    bool ours = false;
    {
      std::lock_guard lock(mu_);
      ours = connected_ && !synced_ && *decoded->SyncNonce == syncNonce_;
    }
    if (ours) Synchronised();
    return;
  }
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(decoded->Reply->Id);
    if (it == waiting_.end()) return;  // the origin gave up already
    it->second->reply = std::move(*decoded->Reply);
  }
  changed_.notify_all();
}

void Group::Refuse(const CommandRequest& request, std::string error) {
  CommandReply reply;
  reply.Id = request.Id;
  reply.Error = std::move(error);
  Publish(ReplyTopic(options_.Name, request.Origin), EncodeReply(reply), false);
}

void Group::OnCommand(const std::string& payload) {
  auto decoded = DecodeRequest(payload);
  if (!decoded) {
    logging::DefaultRef().Warnf("集群{}: 转发的指令无法解析:{}", options_.Name, decoded.error().text());
    return;
  }
  const std::int64_t now = UnixMillis();
  if (decoded->DeadlineMs <= now) {
    // Its origin has answered the platform already: not run this late.
    logging::DefaultRef().Infof("集群{}: 实例{}转发的指令{}已过期限,不执行", options_.Name, decoded->Origin,
                                decoded->Id);
    return;
  }
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    std::erase_if(taken_, [&](const auto& e) { return e.second <= now; });
    if (!taken_.emplace(decoded->Id, decoded->DeadlineMs).second) {
      // The same command again (sent twice, or replayed): run once.
      return;
    }
    if (commands_ >= std::max<std::size_t>(options_.MaxCommands, 1)) {
      // Every slot waits for a terminal: refused at once, not queued behind them.
      full = true;
    } else {
      ++commands_;
      ++workers_;
    }
  }
  if (full) {
    Refuse(*decoded, common::Errorf("实例{}正在执行的转发指令已达上限{},请稍后重试", options_.Instance,
                                    options_.MaxCommands)
                         .text());
    return;
  }
  // The command waits for the terminal: on a thread of its own, never on the
  // group's.
  std::thread([self = shared_from_this(), request = std::move(*decoded)] {
    const auto left = std::chrono::milliseconds(request.DeadlineMs - UnixMillis()) - kReplyTransit;
    CommandReply reply;
    reply.Id = request.Id;
    common::Result<nlohmann::json> result = common::Fail("终端应答超时");
    if (left.count() > 0) {
      bool ran = false;
      self->WithLocal([&](Local& l) {
        result = l.RunCommand(request, Clock::now() + left);
        ran = true;
      });
      if (!ran) result = common::Fail(common::Errorf("终端({})尚未注册或鉴权:实例未就绪", request.Device));
    }
    if (result) {
      reply.Ok = true;
      reply.Result = std::move(*result);
    } else {
      reply.Error = result.error().text();
    }
    {
      // The slot is free once the terminal answered.
      std::lock_guard lock(self->mu_);
      --self->commands_;
    }
    self->Publish(ReplyTopic(self->options_.Name, request.Origin), EncodeReply(reply), false);
    {
      std::lock_guard lock(self->mu_);
      --self->workers_;
    }
    self->changed_.notify_all();
  }).detach();
}

std::optional<common::Result<nlohmann::json>> Group::Forward(const std::string& vehicle, CommandRequest request,
                                                             Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Away from the broker nothing is queued: the caller refuses at once.
  if (stopped_ || !connected_) return std::nullopt;
  // Just connected, the group's state is still arriving: it is waited for
  // like a claim.
  auto holderLive = [&] {
    auto it = holders_.find(vehicle);
    return synced_ && it != holders_.end() && LiveLocked(it->second.Instance);
  };
  const auto claimDeadline = std::min(deadline, Clock::now() + options_.ClaimWait);
  changed_.wait_until(lock, claimDeadline, [&] { return stopped_ || !connected_ || holderLive(); });
  if (stopped_ || !connected_ || !holderLive()) return std::nullopt;
  const std::string target = holders_[vehicle].Instance;
  if (target == options_.Instance) return std::nullopt;  // the terminal came here meanwhile

  request.Id = fmt::format("{}-{}", options_.Instance, NextId());
  request.Origin = options_.Instance;
  request.DeadlineMs =
      UnixMillis() + std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  auto waiting = std::make_shared<Waiting>();
  waiting_[request.Id] = waiting;
  lock.unlock();
  Publish(CommandTopic(options_.Name, target), EncodeRequest(request), false,
          [this, self = weak_from_this(), waiting, target](common::Status st) {
            if (st) return;
            auto g = self.lock();
            if (!g) return;
            {
              std::lock_guard l(mu_);
              if (!waiting->reply) {
                waiting->reply = CommandReply{};
                waiting->reply->Error = common::Errorf("转发指令到实例{}失败:{}", target, st.error().text()).text();
              }
            }
            changed_.notify_all();
          });
  lock.lock();
  changed_.wait_until(lock, deadline, [&] { return waiting->reply.has_value() || stopped_; });
  waiting_.erase(request.Id);
  if (!waiting->reply) return common::Result<nlohmann::json>(common::Fail("终端应答超时"));
  if (waiting->reply->Ok) return common::Result<nlohmann::json>(std::move(waiting->reply->Result));
  return common::Result<nlohmann::json>(common::Fail(waiting->reply->Error));
}

bool Group::Ready() const {
  std::lock_guard lock(mu_);
  return connected_ && synced_ && !stopped_;
}

std::optional<Holder> Group::HolderOf(const std::string& vehicle) const {
  std::lock_guard lock(mu_);
  auto it = holders_.find(vehicle);
  if (it == holders_.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> Group::LiveInstances() const {
  std::lock_guard lock(mu_);
  std::set<std::string> out = live_;
  if (connected_) out.insert(options_.Instance);
  return out;
}

void Group::Stop(std::chrono::milliseconds deadline) {
  bool announce = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    announce = connected_;
    // The grace timers belong to the group's thread: they die with it below.
  }
  changed_.notify_all();
  if (announce) {
    // Gone on purpose: the others see it at once instead of at the keep-alive's end.
    const auto topic = InstanceTopic(options_.Name, options_.Instance);
    const auto gone = signer_.Seal(mq::JoinTopic(topic, "/"), "");
    auto st = mq_.Publish(PublishContext(true), topic,
                          common::ByteView(reinterpret_cast<const std::uint8_t*>(gone.data()), gone.size()));
    if (!st) logging::DefaultRef().Warnf("集群{}: 发布实例离开失败:{}", options_.Name, st.error().text());
  }
  {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, Clock::now() + deadline, [&] { return workers_ == 0; });
  }
  work_.reset();
  io_.stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

}  // namespace cluster
