// The group's decisions over an in-memory broker: who holds a vehicle, who
// closes, who marks offline, where a command goes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <set>
#include <thread>

#include "cluster/group.h"
#include "cluster/signing.h"
#include "fake_broker.h"

namespace cluster_test {
namespace {

using namespace std::chrono_literals;

// A group signs its messages with OpenSSL; a build without it refuses to
// start one (cluster::SigningAvailable), so there is no group here to test.
class NeedsSigning : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!cluster::SigningAvailable()) GTEST_SKIP() << "no OpenSSL in this build: a group cannot start";
  }
};
[[maybe_unused]] ::testing::Environment* const kNeedsSigning =
    ::testing::AddGlobalTestEnvironment(new NeedsSigning);
using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class FakeLocal final : public cluster::Local {
 public:
  void Serve(const std::string& vehicle, const std::string& session) {
    std::lock_guard lock(mu_);
    held_[vehicle] = session;
  }
  void End(const std::string& vehicle) {
    std::lock_guard lock(mu_);
    held_.erase(vehicle);
  }
  std::optional<std::string> SessionOf(const std::string& vehicle) override {
    std::lock_guard lock(mu_);
    auto it = held_.find(vehicle);
    if (it == held_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::pair<std::string, std::string>> Held() override {
    std::lock_guard lock(mu_);
    return {held_.begin(), held_.end()};
  }
  void TakenOver(const std::string& vehicle, const std::string& by) override {
    std::lock_guard lock(mu_);
    held_.erase(vehicle);
    takenOver_.push_back(vehicle + "->" + by);
  }
  common::Result<nlohmann::json> RunCommand(const cluster::CommandRequest& request,
                                            Clock::time_point deadline) override {
    std::unique_lock lock(mu_);
    ran_.push_back(request);
    ++running_;
    gateCv_.notify_all();
    // While the gate is closed a command waits, as for a slow terminal.
    gateCv_.wait_until(lock, deadline, [&] { return open_; });
    --running_;
    return answer_;
  }
  void CloseGate() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void OpenGate() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    gateCv_.notify_all();
  }
  int Running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  void MarkOffline(const std::string& vehicle) override {
    std::lock_guard lock(mu_);
    offline_.push_back(vehicle);
  }

  void MarkOnline(const std::string& vehicle) override {
    std::lock_guard lock(mu_);
    online_.push_back(vehicle);
  }
  std::vector<std::string> Online() {
    std::lock_guard lock(mu_);
    return online_;
  }

  void Answer(common::Result<nlohmann::json> a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  std::vector<std::string> TakenOverList() {
    std::lock_guard lock(mu_);
    return takenOver_;
  }
  std::vector<std::string> Offline() {
    std::lock_guard lock(mu_);
    return offline_;
  }
  std::vector<cluster::CommandRequest> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable gateCv_;
  bool open_ = true;
  int running_ = 0;
  std::map<std::string, std::string> held_;
  std::vector<std::string> takenOver_, offline_, online_;
  std::vector<cluster::CommandRequest> ran_;
  common::Result<nlohmann::json> answer_ = nlohmann::json::object();
};

cluster::Options OptionsOf(const std::string& instance) {
  cluster::Options o;
  o.Name = "g1";
  o.Instance = instance;
  o.Secret = "test-secret-1";
  o.ClaimWait = 300ms;
  o.OfflineGrace = 300ms;
  return o;
}

// One instance of the group: its broker link, its terminals, its membership.
struct Member {
  Member(FakeBroker& broker, const std::string& instance, FakeLocal* shared = nullptr,
         const std::function<void(cluster::Options&)>& tune = {})
      : client(broker, cluster::LivenessWill(OptionsOf(instance))), local(shared ? shared : &own) {
    auto options = OptionsOf(instance);
    if (tune) tune(options);
    auto g = cluster::Group::Start(client, options);
    EXPECT_TRUE(g) << (g ? "" : g.error().text());
    group = *g;
    group->Attach(local);
    EXPECT_TRUE(WaitUntil([&] { return group->Ready(); }));
  }
  ~Member() {
    group->Attach(nullptr);
    group->Stop();
  }
  // A terminal authenticates here.
  void Serve(const std::string& vehicle, const std::string& session) {
    local->Serve(vehicle, session);
    group->Claim(vehicle, session);
  }
  // Its connection ends in the normal way.
  void End(const std::string& vehicle, const std::string& session) {
    local->End(vehicle);
    group->Release(vehicle, session);
  }

  FakeClient client;
  FakeLocal own;
  FakeLocal* local;
  std::shared_ptr<cluster::Group> group;
};

std::string HolderTopicText(const std::string& vehicle) {
  return mq::JoinTopic(cluster::HolderTopic("g1", vehicle), "/");
}

const cluster::Signer kSigner("test-secret-1");

// The body of a group message as the broker holds it ("?" when its signature is wrong).
std::string Body(const std::string& topic, const std::string& payload) {
  auto body = kSigner.Open(topic, payload);
  return body ? *body : "?";
}

// The instance the broker keeps as the vehicle's holder ("" when none).
std::string RetainedHolder(FakeBroker& broker, const std::string& vehicle) {
  auto r = broker.Retained(HolderTopicText(vehicle));
  if (!r) return "";
  auto h = cluster::DecodeHolder(Body(HolderTopicText(vehicle), *r));
  if (!h) return "?";
  return *h ? (**h).Instance + "/" + (**h).Session : "";  // a signed withdrawal counts as none
}

TEST(ClusterTopics, IdsCannotReachAnotherLevelOrActAsWildcards) {
  struct Case {
    std::string id;
    std::string escaped;
  } cases[] = {
      {"粤A00001", "粤A00001"},
      {"a/b", "a%2Fb"},
      {"+", "%2B"},
      {"#", "%23"},
      {"100%", "100%25"},
      {"%2F", "%252F"},  // an id that looks escaped stays itself
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(cluster::EscapeSegment(c.id), c.escaped);
    EXPECT_EQ(cluster::UnescapeSegment(cluster::EscapeSegment(c.id)), c.id);
    const auto topic = mq::JoinTopic(cluster::HolderTopic("g/1", c.id), "/");
    EXPECT_EQ(std::count(topic.begin(), topic.end(), '/'), 3) << topic;
    EXPECT_TRUE(mq::MatchTopicFilter("jt808cluster/g%2F1/holder/+", topic)) << topic;
  }
}

// Steps taken one after the other, each seen by the whole group before the next.
TEST(ClusterClaims, TheLastClaimWinsAndOnlyItsHolderWithdrawsIt) {
  struct Step {
    char who;  // 'a' or 'b'
    enum { kServe, kEnd } what;
    std::string session;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string holder;  // retained at the end, "" for none
    std::vector<std::string> aTakenOver, bTakenOver;
  } cases[] = {
      {"one claim", {{'a', Step::kServe, "s1"}}, "a/s1", {}, {}},
      {"a later claim elsewhere closes the first", {{'a', Step::kServe, "s1"}, {'b', Step::kServe, "s2"}}, "b/s2",
       {"V->b"}, {}},
      {"the holder's end withdraws", {{'a', Step::kServe, "s1"}, {'a', Step::kEnd, "s1"}}, "", {}, {}},
      {"a former holder's end leaves the claim",
       {{'a', Step::kServe, "s1"}, {'b', Step::kServe, "s2"}, {'a', Step::kEnd, "s1"}}, "b/s2", {"V->b"}, {}},
      {"an older session's end leaves the newer claim",
       {{'a', Step::kServe, "s1"}, {'a', Step::kServe, "s2"}, {'a', Step::kEnd, "s1"}}, "a/s2", {}, {}},
      {"back on the first instance",
       {{'a', Step::kServe, "s1"}, {'b', Step::kServe, "s2"}, {'a', Step::kServe, "s3"}}, "a/s3", {"V->b"},
       {"V->a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    Member a(broker, "a"), b(broker, "b");
    for (const auto& step : c.steps) {
      Member& m = step.who == 'a' ? a : b;
      if (step.what == Step::kServe) {
        m.Serve("V", step.session);
      } else {
        // "End" of a session that was taken over is a no-op end of an old session.
        if (m.local->SessionOf("V") == step.session) m.local->End("V");
        m.group->Release("V", step.session);
      }
      broker.Drain();
      std::this_thread::sleep_for(20ms);  // the group threads act on what was delivered
      broker.Drain();
    }
    EXPECT_EQ(RetainedHolder(broker, "V"), c.holder);
    EXPECT_EQ(a.local->TakenOverList(), c.aTakenOver);
    EXPECT_EQ(b.local->TakenOverList(), c.bTakenOver);
    // Both instances see the same holder.
    auto seen = [&](Member& m) {
      auto h = m.group->HolderOf("V");
      return h ? h->Instance + "/" + h->Session : std::string();
    };
    EXPECT_EQ(seen(a), c.holder);
    EXPECT_EQ(seen(b), c.holder);
  }
}

// A burst of sessions larger than the connector's queue: the claims it
// refuses are sent again, and the broker ends with the last state of every
// vehicle, reached in the order the sessions came.
TEST(ClusterClaims, ABurstPastTheConnectorsQueueReachesTheBrokerInOrder) {
  struct Case {
    const char* name;
    std::size_t connectorLimit;
    std::size_t inFlight;
  } cases[] = {
      {"the connector refuses part of what the group sends", 16, 256},
      {"the group sends less than the connector takes", 64, 8},
  };
  constexpr int kVehicles = 1500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    Member b(broker, "b");
    Member a(broker, "a", nullptr, [&](cluster::Options& o) {
      o.MaxInFlight = c.inFlight;
      o.RetryDelay = 10ms;
    });
    a.client.LimitWaiting(c.connectorLimit);
    // Every vehicle authenticates; a third of them again with a new session;
    // a fifth leave before the end.
    auto want = [](int i) -> std::string {
      if (i % 5 == 0) return "";
      return i % 3 == 0 ? "a/s2" : "a/s1";
    };
    for (int i = 0; i < kVehicles; ++i) a.Serve(fmt::format("V{}", i), "s1");
    for (int i = 0; i < kVehicles; i += 3) a.Serve(fmt::format("V{}", i), "s2");
    for (int i = 0; i < kVehicles; i += 5) a.End(fmt::format("V{}", i), i % 3 == 0 ? "s2" : "s1");
    auto wrong = [&] {
      int n = 0;
      for (int i = 0; i < kVehicles; ++i) {
        const auto vehicle = fmt::format("V{}", i);
        auto seen = b.group->HolderOf(vehicle);  // the other instance knows the holder
        n += RetainedHolder(broker, vehicle) != want(i) ||
             (seen ? seen->Instance + "/" + seen->Session : std::string()) != want(i);
      }
      return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return wrong() == 0; }, 30s)) << wrong() << " vehicles wrong on the broker";
    broker.Drain();
    if (c.connectorLimit < c.inFlight) {
      EXPECT_GT(a.client.Refused(), 0u);
    }
    for (int i = 0; i < kVehicles; ++i) {
      const auto vehicle = fmt::format("V{}", i);
      SCOPED_TRACE(vehicle);
      ASSERT_EQ(RetainedHolder(broker, vehicle), want(i));
      // The broker saw the vehicle's states in the order they were wanted: a
      // first session's claim never after the second's, nothing after a withdrawal.
      std::string states;
      for (const auto& payload : broker.History(HolderTopicText(vehicle))) {
        auto h = cluster::DecodeHolder(Body(HolderTopicText(vehicle), payload));
        ASSERT_TRUE(h);
        states += *h ? (**h).Session == "s1" ? '1' : '2' : '-';
      }
      ASSERT_FALSE(states.empty());
      EXPECT_TRUE(std::is_sorted(states.begin(), states.end(), [](char x, char y) {
        auto rank = [](char s) { return s == '-' ? 3 : s - '0'; };
        return rank(x) < rank(y);
      })) << states;
    }
  }
}

// Two instances claim at once: the broker's order decides, and the instance
// whose claim came second keeps its terminal although it saw the other claim
// after making its own.
TEST(ClusterClaims, CrossingClaimsFollowTheBrokersOrder) {
  FakeBroker broker;
  Member a(broker, "a"), b(broker, "b");
  broker.Hold();
  a.Serve("V", "sa");
  b.Serve("V", "sb");
  broker.Resume();
  broker.Drain();
  ASSERT_TRUE(WaitUntil([&] { return a.local->TakenOverList().size() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a.local->TakenOverList(), std::vector<std::string>{"V->b"});
  EXPECT_TRUE(b.local->TakenOverList().empty());
  EXPECT_EQ(b.local->SessionOf("V"), "sb");
  EXPECT_EQ(RetainedHolder(broker, "V"), "b/sb");
}

// An instance's link dies: after the grace period one survivor, the first by
// name, marks its vehicles offline once each and withdraws their claims; a
// vehicle whose terminal came back elsewhere meanwhile is left alone.
TEST(ClusterDeadInstance, OneSurvivorMarksTheVehiclesNotReclaimedOffline) {
  FakeBroker broker;
  auto a = std::make_unique<Member>(broker, "a");
  Member c(broker, "c"), b(broker, "b");
  a->Serve("V1", "s1");
  a->Serve("V2", "s2");
  a->Serve("V3", "s3");
  broker.Drain();
  ASSERT_TRUE(WaitUntil([&] { return b.group->HolderOf("V3").has_value(); }));
  a->client.Break();  // no clean stop: the broker publishes the will
  broker.Drain();
  c.Serve("V2", "s2c");  // the terminal reconnected through the balancer
  ASSERT_TRUE(WaitUntil([&] { return b.local->Offline().size() >= 2; }, 3s));
  std::this_thread::sleep_for(400ms);  // no second survivor acts, nothing comes twice
  auto offline = b.local->Offline();
  std::sort(offline.begin(), offline.end());
  EXPECT_EQ(offline, (std::vector<std::string>{"V1", "V3"}));
  EXPECT_TRUE(c.local->Offline().empty());
  EXPECT_EQ(RetainedHolder(broker, "V1"), "");
  EXPECT_EQ(RetainedHolder(broker, "V2"), "c/s2c");
  EXPECT_EQ(RetainedHolder(broker, "V3"), "");
  EXPECT_EQ(b.group->LiveInstances(), (std::set<std::string>{"b", "c"}));
  a->group->Attach(nullptr);
}

// A command for a vehicle served elsewhere is run there and its answer, or
// its error text, comes back as it is.
TEST(ClusterCommands, ForwardedToTheHolderAndAnsweredAsThere) {
  FakeBroker broker;
  Member a(broker, "a"), b(broker, "b");
  a.Serve("V", "s1");
  ASSERT_TRUE(WaitUntil([&] { return b.group->HolderOf("V").has_value(); }));
  struct Case {
    common::Result<nlohmann::json> answer;
  } cases[] = {
      {nlohmann::json{{"result", 0}, {"resultText", "成功"}}},
      {common::Fail("终端应答超时")},
      {common::Fail("终端应答: 消息有误")},
  };
  for (const auto& c : cases) {
    a.local->Answer(c.answer);
    cluster::CommandRequest r;
    r.Table = "vehicles";
    r.Device = "V";
    r.SerialNo = "7";
    r.Body = R"({"name":"设置圆形区域"})";
    auto got = b.group->Forward("V", r, Clock::now() + 3s);
    ASSERT_TRUE(got.has_value());
    if (c.answer) {
      ASSERT_TRUE(*got) << got->error().text();
      EXPECT_EQ(**got, *c.answer);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().text(), c.answer.error().text());
    }
  }
  const auto ran = a.local->Ran();
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0].Origin, "b");
  EXPECT_EQ(ran[0].Body, R"({"name":"设置圆形区域"})");
  EXPECT_EQ(ran[0].SerialNo, "7");
}

// What the group adds on the broker: a claim and a withdrawal per session, a
// request and an answer per forwarded command, nothing for a command run where
// the terminal is.
TEST(ClusterCommands, TheMessagesASessionAndACommandCost) {
  FakeBroker broker;
  Member a(broker, "a"), b(broker, "b");
  const auto commandsToA = mq::JoinTopic(cluster::CommandTopic("g1", "a"), "/");
  const auto repliesToB = mq::JoinTopic(cluster::ReplyTopic("g1", "b"), "/");
  const auto marks = broker.History(repliesToB).size();  // b's synchronisation
  a.Serve("V", "s1");
  ASSERT_TRUE(WaitUntil([&] { return b.group->HolderOf("V").has_value(); }));
  ASSERT_TRUE(b.group->Forward("V", {}, Clock::now() + 3s).has_value());
  a.End("V", "s1");
  ASSERT_TRUE(WaitUntil([&] { return !b.group->HolderOf("V").has_value(); }));
  broker.Drain();
  EXPECT_EQ(broker.History(HolderTopicText("V")).size(), 2u);
  EXPECT_EQ(broker.History(commandsToA).size(), 1u);
  EXPECT_EQ(broker.History(repliesToB).size(), marks + 1);
}

TEST(ClusterCommands, NoHolderWaitsForAClaimThenGivesUp) {
  FakeBroker broker;
  Member a(broker, "a"), b(broker, "b");
  // Nobody claims: the local path after the claim wait.
  auto start = Clock::now();
  EXPECT_FALSE(b.group->Forward("W", {}, Clock::now() + 3s).has_value());
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 2s);
  // A claim within the wait: forwarded.
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    a.Serve("W", "s1");
  });
  auto got = b.group->Forward("W", {}, Clock::now() + 3s);
  late.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  EXPECT_EQ(a.local->Ran().size(), 1u);
  // The claim of a dead instance counts as none.
  a.client.Break();
  ASSERT_TRUE(WaitUntil([&] { return b.group->LiveInstances() == std::set<std::string>{"b"}; }));
  start = Clock::now();
  EXPECT_FALSE(b.group->Forward("W", {}, Clock::now() + 3s).has_value());
  EXPECT_GE(Clock::now() - start, 300ms);
  a.group->Attach(nullptr);
}

// Away from the broker an instance refuses at once, and on its return it
// claims what it still serves, unless a live instance took it meanwhile.
TEST(ClusterBrokerLost, RefusesAtOnceThenReclaimsOnlyWhatNoLiveInstanceTook) {
  FakeBroker broker;
  Member a(broker, "a"), b(broker, "b");
  a.Serve("V1", "s1");
  a.Serve("V2", "s2");
  a.Serve("V3", "s3");
  ASSERT_TRUE(WaitUntil([&] { return b.group->HolderOf("V3").has_value(); }));
  a.client.Break();
  ASSERT_TRUE(WaitUntil([&] { return !a.group->Ready(); }));
  auto start = Clock::now();
  EXPECT_FALSE(a.group->Forward("X", {}, Clock::now() + 3s).has_value());
  EXPECT_LT(Clock::now() - start, 100ms);
  b.Serve("V1", "s1b");  // V1's terminal moved to b
  a.End("V3", "s3");     // V3's connection ended here while away (its offline point is out)
  broker.Drain();
  a.client.Mend();
  ASSERT_TRUE(WaitUntil([&] { return a.group->Ready() && a.local->TakenOverList().size() == 1; }));
  broker.Drain();
  std::this_thread::sleep_for(500ms);  // past b's grace for a: nothing is marked offline
  broker.Drain();
  EXPECT_EQ(a.local->TakenOverList(), std::vector<std::string>{"V1->b"});
  EXPECT_EQ(RetainedHolder(broker, "V1"), "b/s1b");
  EXPECT_EQ(RetainedHolder(broker, "V2"), "a/s2");
  EXPECT_EQ(RetainedHolder(broker, "V3"), "");
  EXPECT_TRUE(a.local->Offline().empty());
  EXPECT_TRUE(b.local->Offline().empty());
  EXPECT_TRUE(a.local->Online().empty());  // its claim of V2 never went away
  EXPECT_EQ(b.group->LiveInstances(), (std::set<std::string>{"a", "b"}));
}

// Just back on the broker, the group's state is still on its way: a command
// waits for it (within the claim wait) instead of being refused.
TEST(ClusterBrokerLost, ACommandRightAfterAReconnectWaitsForTheGroupsState) {
  FakeBroker broker;
  Member a(broker, "a"), b(broker, "b");
  a.Serve("V", "s1");
  ASSERT_TRUE(WaitUntil([&] { return b.group->HolderOf("V").has_value(); }));
  b.client.Break();
  ASSERT_TRUE(WaitUntil([&] { return !b.group->Ready(); }));
  broker.Hold();
  b.client.Mend();
  std::thread resume([&] {
    std::this_thread::sleep_for(100ms);
    broker.Resume();
  });
  auto got = b.group->Forward("V", {}, Clock::now() + 3s);
  resume.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  EXPECT_EQ(a.local->Ran().size(), 1u);
}

// Cut off for longer than the grace period: a survivor marks the vehicles
// offline and withdraws their claims; back on the broker, the instance
// claims the vehicles it still serves and marks them online again.
TEST(ClusterBrokerLost, BackAfterTheGracePeriodItMarksItsVehiclesOnlineAgain) {
  FakeBroker broker;
  Member a(broker, "a"), b(broker, "b");
  a.Serve("V", "s1");
  ASSERT_TRUE(WaitUntil([&] { return b.group->HolderOf("V").has_value(); }));
  a.client.Break();
  ASSERT_TRUE(WaitUntil([&] { return b.local->Offline().size() == 1; }, 3s));
  broker.Drain();
  EXPECT_EQ(RetainedHolder(broker, "V"), "");
  a.client.Mend();
  ASSERT_TRUE(WaitUntil([&] { return a.local->Online().size() == 1; }, 3s));
  broker.Drain();
  EXPECT_EQ(RetainedHolder(broker, "V"), "a/s1");
  EXPECT_EQ(a.local->Online(), std::vector<std::string>{"V"});
  EXPECT_TRUE(a.local->TakenOverList().empty());
  EXPECT_EQ(b.local->Offline(), std::vector<std::string>{"V"});
}

// An instance that ended without its clean stop and starts again before the
// grace period is over finds claims of its own that it does not serve: their
// vehicles are marked offline once, by it.
TEST(ClusterRestart, LeftoverClaimsOfAnEarlierRunAreMarkedOffline) {
  FakeBroker broker;
  Member b(broker, "b");
  {
    FakeClient old(broker, std::nullopt);
    const auto claim = kSigner.Seal(HolderTopicText("V"), cluster::EncodeHolder({"a", "old", 1}));
    ASSERT_TRUE(old.Publish(common::Context::Background().WithValue(mq::kRetainKey, true),
                            cluster::HolderTopic("g1", "V"),
                            common::ByteView(reinterpret_cast<const std::uint8_t*>(claim.data()), claim.size())));
  }
  broker.Drain();
  Member a(broker, "a");
  ASSERT_TRUE(WaitUntil([&] { return a.local->Offline().size() == 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a.local->Offline(), std::vector<std::string>{"V"});
  EXPECT_TRUE(b.local->Offline().empty());
  EXPECT_EQ(RetainedHolder(broker, "V"), "");
}

// A clean stop deletes the liveness at once; the will is for the other ends.
TEST(ClusterRestart, ACleanStopLeavesNoLiveness) {
  FakeBroker broker;
  Member b(broker, "b");
  {
    Member a(broker, "a");
    ASSERT_TRUE(WaitUntil([&] { return b.group->LiveInstances().size() == 2; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return b.group->LiveInstances() == std::set<std::string>{"b"}; }));
  // What stays on the broker is the instance's signed end, not its liveness.
  const auto liveness = mq::JoinTopic(cluster::InstanceTopic("g1", "a"), "/");
  const auto retained = broker.Retained(liveness);
  ASSERT_TRUE(retained.has_value());
  EXPECT_EQ(Body(liveness, *retained), "");
}

// A client of the broker that does not know the group's secret: what it
// publishes under the group's topics is dropped by every instance.
class Outsider {
 public:
  explicit Outsider(FakeBroker& broker) : client_(broker, std::nullopt) {}
  void Send(const std::vector<std::string>& topic, const std::string& payload, bool retain) {
    ASSERT_TRUE(client_.Publish(common::Context::Background().WithValue(mq::kRetainKey, retain), topic,
                                common::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                 payload.size())));
  }

 private:
  FakeClient client_;
};

TEST(ClusterSigning, AForgedClaimClosesNoConnection) {
  FakeBroker broker;
  Member a(broker, "a"), b(broker, "b");
  a.Serve("V", "s1");
  ASSERT_TRUE(WaitUntil([&] { return b.group->HolderOf("V").has_value(); }));
  const cluster::Signer other("another-secret");
  const auto claim = cluster::EncodeHolder({"b", "forged", 1});
  struct Case {
    const char* name;
    std::vector<std::string> topic;
    std::string payload;
  } cases[] = {
      {"no signature", cluster::HolderTopic("g1", "V"), claim},
      {"signed with another secret", cluster::HolderTopic("g1", "V"), other.Seal(HolderTopicText("V"), claim)},
      {"a signature of another vehicle's claim", cluster::HolderTopic("g1", "V"),
       kSigner.Seal(HolderTopicText("W"), claim)},
      {"a signature with the claim changed", cluster::HolderTopic("g1", "V"),
       kSigner.Seal(HolderTopicText("V"), cluster::EncodeHolder({"b", "s0", 1})).substr(0, 64) + claim},
      {"an unsigned withdrawal", cluster::HolderTopic("g1", "V"), ""},
      {"an unsigned end of the holder", cluster::InstanceTopic("g1", "a"), ""},
  };
  Outsider outsider(broker);
  std::uint64_t rejected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outsider.Send(c.topic, c.payload, true);
    broker.Drain();
    ++rejected;
    WaitUntil([&] { return b.group->Rejected() == rejected && a.group->Rejected() == rejected; }, 1s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(a.group->Rejected(), rejected);
    EXPECT_EQ(b.group->Rejected(), rejected);
    EXPECT_TRUE(a.local->TakenOverList().empty());
    EXPECT_EQ(a.local->SessionOf("V"), "s1");
    auto seen = b.group->HolderOf("V");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->Instance + "/" + seen->Session, "a/s1");
    EXPECT_EQ(b.group->LiveInstances(), (std::set<std::string>{"a", "b"}));
    // What the foreign message replaced on the broker is put back by its owner.
    EXPECT_TRUE(WaitUntil([&] { return RetainedHolder(broker, "V") == "a/s1"; })) << RetainedHolder(broker, "V");
    const auto liveness = mq::JoinTopic(cluster::InstanceTopic("g1", "a"), "/");
    EXPECT_TRUE(WaitUntil([&] {
      auto r = broker.Retained(liveness);
      return r && Body(liveness, *r) != "?" && !Body(liveness, *r).empty();
    }));
  }
  // A real claim of the same vehicle still moves it.
  b.Serve("V", "s2");
  ASSERT_TRUE(WaitUntil([&] { return a.local->TakenOverList().size() == 1; }));
  EXPECT_EQ(a.local->TakenOverList(), std::vector<std::string>{"V->b"});
}

// A command reaches a terminal only from an instance of the group, before its
// deadline, and once.
TEST(ClusterSigning, OnlyASignedCommandWithinItsDeadlineRunsAndOnlyOnce) {
  FakeBroker broker;
  Member a(broker, "a"), b(broker, "b");
  a.Serve("V", "s1");
  ASSERT_TRUE(WaitUntil([&] { return b.group->HolderOf("V").has_value(); }));
  const auto commandsToA = mq::JoinTopic(cluster::CommandTopic("g1", "a"), "/");
  auto request = [](const std::string& id, std::int64_t deadlineMs) {
    cluster::CommandRequest r;
    r.Id = id;
    r.Origin = "b";
    r.Device = "V";
    r.Body = R"({"name":"断油"})";
    r.DeadlineMs = deadlineMs;
    return cluster::EncodeRequest(r);
  };
  const std::int64_t later = cluster::UnixMillis() + 60000;
  const cluster::Signer other("another-secret");
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"no signature", request("x-1", later)},
      {"signed with another secret", other.Seal(commandsToA, request("x-2", later))},
      {"past its deadline", kSigner.Seal(commandsToA, request("x-3", cluster::UnixMillis() - 1))},
  };
  Outsider outsider(broker);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outsider.Send(cluster::CommandTopic("g1", "a"), c.payload, false);
  }
  broker.Drain();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(a.local->Ran().empty());
  EXPECT_EQ(a.group->Rejected(), 2u);

  // A real command, then its copy sent again within its deadline.
  ASSERT_TRUE(b.group->Forward("V", {}, Clock::now() + 3s).has_value());
  ASSERT_EQ(a.local->Ran().size(), 1u);
  const auto sent = broker.History(commandsToA);
  ASSERT_FALSE(sent.empty());
  outsider.Send(cluster::CommandTopic("g1", "a"), sent.back(), false);
  broker.Drain();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.local->Ran().size(), 1u);
}

// The holder runs a bounded number of forwarded commands at once; one past
// the bound is refused at once with a text that says why.
TEST(ClusterCommands, PastTheBoundAForwardedCommandIsRefusedAtOnce) {
  FakeBroker broker;
  Member a(broker, "a", nullptr, [](cluster::Options& o) { o.MaxCommands = 2; });
  Member b(broker, "b");
  a.Serve("V", "s1");
  ASSERT_TRUE(WaitUntil([&] { return b.group->HolderOf("V").has_value(); }));
  a.local->CloseGate();
  std::vector<std::thread> slow;
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back([&] { (void)b.group->Forward("V", {}, Clock::now() + 5s); });
  }
  ASSERT_TRUE(WaitUntil([&] { return a.local->Running() == 2; }));
  const auto start = Clock::now();
  auto third = b.group->Forward("V", {}, Clock::now() + 5s);
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_TRUE(third.has_value());
  ASSERT_FALSE(*third);
  EXPECT_EQ(third->error().text(), "实例a正在执行的转发指令已达上限2,请稍后重试");
  EXPECT_EQ(a.local->Ran().size(), 2u);
  a.local->OpenGate();
  for (auto& t : slow) t.join();
  // Room again once they are done.
  auto fourth = b.group->Forward("V", {}, Clock::now() + 5s);
  ASSERT_TRUE(fourth.has_value());
  EXPECT_TRUE(*fourth);
}

}  // namespace
}  // namespace cluster_test
