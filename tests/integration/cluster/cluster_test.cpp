// Driver processes of one group behind one real mosquitto, each with its own
// stand-in platform, and terminals on 127.0.0.1: commands reach the instance
// that serves the vehicle, a terminal that moves closes its old connection
// without an offline point, and a killed instance's vehicles go offline once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "fake_platform/fake_platform.h"
#include "jt808/message_ids.h"
#include "jt808_sim/blocking_terminal.h"
#include "mosquitto.h"
#include "mqtt_subscriber.h"

namespace cluster_it {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using jt808_sim::BlockingTerminal;

constexpr char kCode[] = "0123456789abcdef";
// The group's shared secret: it never shows in a driver's log.
constexpr char kSecret[] = "it-Secret-7f3b9a";

std::string Plate(int i) { return fmt::format("粤A{:05d}", i); }
std::string Phone(int i) { return std::to_string(13800000000LL + i); }

// Vehicles whose terminals hold a code already, so that they authenticate on
// any instance without registering.
std::string FleetJson(int n) {
  std::string devices;
  for (int i = 1; i <= n; ++i) {
    if (!devices.empty()) devices += ",";
    devices += fmt::format(
        R"({{"id":"{}","device":{{"settings":{{"mobileNumber":"{}","authCode":"{}","terminalid":"T{:06d}"}}}}}})",
        Plate(i), Phone(i), kCode, i);
  }
  return fmt::format(
      R"({{"id":"inst1","name":"jt808","driverType":"jt808","device":{{"settings":{{}}}},)"
      R"("tables":[{{"id":"vehicles","name":"车辆","project":"proj","device":{{"settings":{{"interval":30}}}},)"
      R"("devices":[{}]}}]}})",
      devices);
}

// Everything a broker subscription delivers, kept in order.
class Recording final {
 public:
  Recording(const std::string& uri, const std::string& filter)
      : sub_(uri, filter), thread_([this] {
          while (!done_) {
            if (auto m = sub_.Next(50ms)) {
              std::lock_guard lock(mu_);
              seen_.push_back(std::move(*m));
            }
          }
        }) {}
  ~Recording() {
    done_ = true;
    thread_.join();
  }
  std::vector<test_support::MqttMessage> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The payloads seen on `topic`.
  std::vector<std::string> On(const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& m : Seen())
      if (m.topic == topic) out.push_back(m.payload);
    return out;
  }
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

 private:
  test_support::MqttSubscriber sub_;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<test_support::MqttMessage> seen_;
  std::thread thread_;
};

// One driver process of the group "grp", with its own stand-in platform.
struct Instance {
  Instance(test_support::TempDir& dir, const test_support::Mosquitto& broker, const std::string& name,
           const std::string& group) {
    fake_platform::Options po;
    po.start_config = FleetJson(4);
    auto started = fake_platform::FakePlatform::Start(po);
    if (!started) throw std::runtime_error(started.error().text());
    platform = std::move(*started);
    port = test_support::FreePort();
    log_path = dir.path() + "/" + name + ".log";
    const std::string conf = dir.path() + "/" + name;
    std::filesystem::create_directories(conf);
    const std::string cluster =
        group.empty() ? std::string()
                      : fmt::format("cluster:\n  name: {}\n  secret: {}\n  claimWait: 600ms\n  offlineGrace: 1500ms\n",
                                    group, kSecret);
    test_support::WriteFile(
        conf + "/config.yaml",
        fmt::format("serviceId: {}\nproject: proj\ndriver:\n  id: drv1\n  name: jt808\n"
                    "driverGrpc:\n  host: 127.0.0.1\n  port: {}\n  waitTime: 1s\n"
                    "log:\n  level: 4\n  format: text\n  output: stdout\n"
                    "mq:\n  type: mqtt\n  timeout: 10s\n  mqtt:\n    host: 127.0.0.1\n    port: {}\n"
                    "server:\n  port: {}\nattachments:\n  dir: {}\n{}",
                    name, platform->port(), broker.port(), port, conf + "/attachments", cluster));
    driver = std::make_unique<test_support::Process>(
        std::vector<std::string>{DRIVER_BINARY, "--config", conf + "/"}, std::vector<std::string>{}, log_path);
    if (!test_support::WaitForPort(port, Clock::now() + 20s, driver.get())) {
      throw std::runtime_error("driver did not open its port:\n" + Log());
    }
    // Commands travel on the platform's streams: serving once they are open.
    if (!platform->WaitOpenStreams(7, 15s)) throw std::runtime_error("driver did not open its streams:\n" + Log());
    // ... and once the pushed vehicles are in its tables (vehicle 4 is never connected).
    const auto end = Clock::now() + 15s;
    for (;;) {
      auto r = Run(4);
      if (!r.is_null() && r.dump().find("未找到相关设备") == std::string::npos) break;
      if (Clock::now() > end) throw std::runtime_error("driver did not get its vehicles:\n" + Log());
      std::this_thread::sleep_for(100ms);
    }
  }
  ~Instance() {
    if (driver) driver->Stop();
    if (platform) platform->Shutdown();
  }
  std::string Log() const {
    std::ifstream in(log_path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Connects and authenticates the terminal of vehicle `i` here (retrying
  // while the platform's tables are still on their way).
  std::unique_ptr<BlockingTerminal> Login(int i) {
    jt808_sim::Identity id;
    id.phone = Phone(i);
    id.plate = Plate(i);
    id.terminalId = fmt::format("T{:06d}", i);
    const auto end = Clock::now() + 15s;
    while (Clock::now() < end) {
      auto t = std::make_unique<BlockingTerminal>(id, "127.0.0.1", port);
      if (t->connected()) {
        t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(id, kCode));
        auto r = t->Next(1s);
        if (r && r->msg.Type == jt808::PLATFORM_COMMONUSERESP && r->answeredType == jt808::TERMINAL_AUTH) return t;
      }
      std::this_thread::sleep_for(200ms);
    }
    return nullptr;
  }
  // A platform command for vehicle `i`; the outcome's envelope.
  nlohmann::json Run(int i, std::chrono::milliseconds wait = 15s) {
    const nlohmann::json c = {{"name", "删除圆形区域"}, {"params", {{"ids", {1, 2}}}}};
    auto id = platform->Run("vehicles", Plate(i), "1", c.dump());
    if (!id) return nullptr;
    auto r = platform->WaitResult(*id, wait);
    if (!r) return nullptr;
    return nlohmann::json::parse(r->message);
  }

  std::unique_ptr<fake_platform::FakePlatform> platform;
  std::uint16_t port = 0;
  std::string log_path;
  std::unique_ptr<test_support::Process> driver;
};

// Answers the platform's commands on `t` with a general response, until stopped.
class Answering final {
 public:
  explicit Answering(BlockingTerminal& t)
      : thread_([this, &t] {
          while (!done_) {
            auto r = t.Next(100ms);
            if (!r) continue;
            if (r->msg.Type >= 0x8600 && r->msg.Type <= 0x8605) {
              ++commands_;
              t.Send(jt808::TERMINAL_COMMONUSERESP,
                     jt808_sim::GeneralResponseBody(r->msg.SerialNumber, r->msg.Type, 0));
            }
          }
        }) {}
  ~Answering() {
    done_ = true;
    thread_.join();
  }
  int Commands() const { return commands_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> commands_{0};
  std::thread thread_;
};

std::string HolderTopic(int i) { return "jt808cluster/grp/holder/" + Plate(i); }
std::string InstanceTopic(const std::string& name) { return "jt808cluster/grp/instance/" + name; }
std::string DataTopic(int i) { return "data/proj/vehicles/" + Plate(i); }

// The "online" values published for vehicle `i`, in order.
std::vector<int> OnlinePoints(Recording& data, int i) {
  std::vector<int> out;
  for (const auto& p : data.On(DataTopic(i))) {
    auto j = nlohmann::json::parse(p);
    if (j.contains("fields") && j["fields"].contains("online")) out.push_back(j["fields"]["online"].get<int>());
  }
  return out;
}

// The body of a signed group message (its MAC, 64 hex digits, taken off).
std::string Body(const std::string& payload) { return payload.size() >= 64 ? payload.substr(64) : "?"; }

std::string HolderInstance(Recording& group, int i) {
  auto seen = group.On(HolderTopic(i));
  if (seen.empty() || Body(seen.back()).empty()) return "";
  return nlohmann::json::parse(Body(seen.back()))["instance"].get<std::string>();
}

// Publishes as a client of the broker outside the group would.
void PublishFromOutside(const test_support::Mosquitto& broker, const std::string& topic, const std::string& payload,
                        bool retain) {
  const std::string cmd = fmt::format("timeout 10 mosquitto_pub -h 127.0.0.1 -p {} -q 1 {} -t '{}' -m '{}'",
                                      broker.port(), retain ? "-r" : "", topic, payload);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class ClusterTest : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
  test_support::Mosquitto broker_;
};

TEST_F(ClusterTest, ACommandSentToEitherInstanceIsAnsweredByTheTerminal) {
  Recording group(broker_.uri(), "jt808cluster/#");
  Instance a(dir_, broker_, "svc-a", "grp"), b(dir_, broker_, "svc-b", "grp");
  auto t = a.Login(1);
  ASSERT_TRUE(t) << a.Log();
  ASSERT_TRUE(group.WaitFor([&] { return HolderInstance(group, 1) == "svc-a"; }, 10s)) << a.Log();
  ASSERT_TRUE(group.WaitFor([&] { return !group.On(InstanceTopic("svc-b")).empty(); }, 10s)) << b.Log();
  Answering answering(*t);
  for (Instance* via : {&b, &a, &b}) {
    auto r = via->Run(1);
    ASSERT_FALSE(r.is_null()) << b.Log();
    EXPECT_EQ(r["code"], 200) << r.dump() << "\n" << b.Log();
    EXPECT_EQ(r["result"]["result"], 0) << r.dump();
    EXPECT_EQ(r["result"]["resultText"], "成功") << r.dump();
  }
  EXPECT_EQ(answering.Commands(), 3);

  // No instance serves vehicle 2: refused as a lone driver refuses, after the claim wait.
  const auto start = Clock::now();
  auto r = b.Run(2);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["code"], 400);
  EXPECT_NE(r.dump().find("终端(" + Plate(2) + ")尚未注册或鉴权:"), std::string::npos) << r.dump();
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 5s);
}

TEST_F(ClusterTest, ATerminalThatMovesClosesItsOldConnectionWithoutAnOfflinePoint) {
  Recording group(broker_.uri(), "jt808cluster/#");
  Recording data(broker_.uri(), "data/#");
  Instance a(dir_, broker_, "svc-a", "grp"), b(dir_, broker_, "svc-b", "grp");
  auto first = a.Login(1);
  ASSERT_TRUE(first) << a.Log();
  ASSERT_TRUE(group.WaitFor([&] { return HolderInstance(group, 1) == "svc-a"; }, 10s));
  auto second = b.Login(1);  // the balancer sent the reconnect to b, the old link is still up
  ASSERT_TRUE(second) << b.Log();
  EXPECT_TRUE(first->Closed(5s)) << a.Log();
  ASSERT_TRUE(group.WaitFor([&] { return HolderInstance(group, 1) == "svc-b"; }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(OnlinePoints(data, 1), (std::vector<int>{1, 1})) << a.Log();
  // A command now reaches the new connection, through either instance.
  {
    Answering answering(*second);
    EXPECT_EQ(a.Run(1)["code"], 200) << a.Log();
    EXPECT_EQ(answering.Commands(), 1);
  }
  // The terminal goes away for good: one offline point, and the claim is withdrawn.
  second->Close();
  ASSERT_TRUE(data.WaitFor([&] { return OnlinePoints(data, 1).size() == 3; }, 5s));
  EXPECT_EQ(OnlinePoints(data, 1), (std::vector<int>{1, 1, 0}));
  ASSERT_TRUE(group.WaitFor([&] { return HolderInstance(group, 1).empty(); }, 5s));
  std::this_thread::sleep_for(2s);  // past the grace period: nothing more
  EXPECT_EQ(OnlinePoints(data, 1), (std::vector<int>{1, 1, 0}));
}

TEST_F(ClusterTest, AKilledInstancesVehiclesGoOfflineOnceUnlessTheyCameBack) {
  Recording group(broker_.uri(), "jt808cluster/#");
  Recording data(broker_.uri(), "data/#");
  auto a = std::make_unique<Instance>(dir_, broker_, "svc-a", "grp");
  Instance b(dir_, broker_, "svc-b", "grp"), c(dir_, broker_, "svc-c", "grp");
  auto t1 = a->Login(1);
  auto t2 = a->Login(2);
  ASSERT_TRUE(t1 && t2) << a->Log();
  ASSERT_TRUE(group.WaitFor([&] { return HolderInstance(group, 2) == "svc-a"; }, 10s));
  ASSERT_TRUE(group.WaitFor(
      [&] { return !group.On(InstanceTopic("svc-b")).empty() && !group.On(InstanceTopic("svc-c")).empty(); }, 10s));

  const auto killed = Clock::now();
  a->driver->Kill();
  // The broker publishes its will: the liveness is gone.
  ASSERT_TRUE(group.WaitFor(
      [&] {
        auto seen = group.On(InstanceTopic("svc-a"));
        return !seen.empty() && Body(seen.back()).empty();
      },
      5s));
  EXPECT_LT(Clock::now() - killed, 3s);
  // Vehicle 2's terminal comes back through the balancer, within the grace period.
  EXPECT_TRUE(t2->Closed(5s));
  auto back = c.Login(2);
  ASSERT_TRUE(back) << c.Log();
  // Vehicle 1 does not: one offline point from one survivor after the grace period.
  ASSERT_TRUE(data.WaitFor([&] { return OnlinePoints(data, 1).size() == 2; }, 10s)) << b.Log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(OnlinePoints(data, 1), (std::vector<int>{1, 0})) << b.Log() << c.Log();
  EXPECT_EQ(OnlinePoints(data, 2), (std::vector<int>{1, 1})) << b.Log() << c.Log();
  EXPECT_EQ(HolderInstance(group, 1), "");
  EXPECT_EQ(HolderInstance(group, 2), "svc-c");
  // A command for vehicle 2 through b reaches it on c.
  Answering answering(*back);
  EXPECT_EQ(b.Run(2)["code"], 200) << b.Log();
}

// While the broker is away a command for a vehicle served elsewhere is
// refused at once. The broker comes back having forgotten every retained
// message: the instances reconnect, claim again what they serve, and forward
// as before; no vehicle is marked offline.
TEST_F(ClusterTest, AfterABrokerRestartTheGroupRebuildsItsState) {
  Instance a(dir_, broker_, "svc-a", "grp"), b(dir_, broker_, "svc-b", "grp");
  auto t = a.Login(1);
  ASSERT_TRUE(t) << a.Log();
  {
    Recording group(broker_.uri(), "jt808cluster/#");
    ASSERT_TRUE(group.WaitFor([&] { return HolderInstance(group, 1) == "svc-a"; }, 10s));
  }
  broker_.Stop();
  const auto end = Clock::now() + 10s;
  while (b.Log().find("停止认领车辆") == std::string::npos && Clock::now() < end) std::this_thread::sleep_for(50ms);
  ASSERT_NE(b.Log().find("停止认领车辆"), std::string::npos) << b.Log();
  const auto start = Clock::now();
  auto refused = b.Run(1);
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(refused["code"], 400) << refused.dump();
  EXPECT_NE(refused.dump().find("终端(" + Plate(1) + ")尚未注册或鉴权:"), std::string::npos) << refused.dump();
  broker_.Start();
  Recording group(broker_.uri(), "jt808cluster/#");
  Recording data(broker_.uri(), "data/#");
  ASSERT_TRUE(group.WaitFor([&] { return HolderInstance(group, 1) == "svc-a"; }, 20s)) << a.Log();
  ASSERT_TRUE(group.WaitFor(
      [&] {
        auto seen = group.On(InstanceTopic("svc-b"));
        return !seen.empty() && !Body(seen.back()).empty();
      },
      20s))
      << b.Log();
  Answering answering(*t);
  auto r = b.Run(1);
  EXPECT_EQ(r["code"], 200) << r.dump() << b.Log();
  EXPECT_EQ(answering.Commands(), 1);
  std::this_thread::sleep_for(2s);  // past the grace period
  for (int v : OnlinePoints(data, 1)) EXPECT_EQ(v, 1);
}

// A client of the broker that does not know the group's secret can neither
// take a vehicle (closing its terminal's connection) nor send a command to a
// terminal; the instances drop what it sends and say so without the secret.
TEST_F(ClusterTest, MessagesFromOutsideTheGroupAreDropped) {
  Recording group(broker_.uri(), "jt808cluster/#");
  Instance a(dir_, broker_, "svc-a", "grp"), b(dir_, broker_, "svc-b", "grp");
  auto t = a.Login(1);
  ASSERT_TRUE(t) << a.Log();
  ASSERT_TRUE(group.WaitFor([&] { return HolderInstance(group, 1) == "svc-a"; }, 10s)) << a.Log();
  const std::string claim = R"({"instance":"svc-b","session":"forged","at":1})";
  const std::string command = fmt::format(
      R"({{"id":"x-1","origin":"svc-b","table":"vehicles","device":"{}","serialNo":"1",)"
      R"("body":"{{\"name\":\"删除圆形区域\",\"params\":{{\"ids\":[1]}}}}","deadline":{}}})",
      Plate(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch() + 60s)
                    .count());
  PublishFromOutside(broker_, HolderTopic(1), claim, true);                        // no signature
  PublishFromOutside(broker_, HolderTopic(1), std::string(64, '0') + claim, true);  // a wrong one
  PublishFromOutside(broker_, "jt808cluster/grp/command/svc-a", command, false);
  PublishFromOutside(broker_, "jt808cluster/grp/command/svc-a", std::string(64, 'a') + command, false);
  ASSERT_TRUE(group.WaitFor([&] { return a.Log().find("丢弃签名缺失或有误的消息") != std::string::npos; }, 5s))
      << a.Log();
  // Nothing reaches the terminal, and its connection stays.
  int commands = 0;
  for (const auto until = Clock::now() + 1500ms; Clock::now() < until;) {
    auto r = t->Next(100ms);
    if (r && r->msg.Type >= 0x8600 && r->msg.Type <= 0x8605) ++commands;
  }
  EXPECT_EQ(commands, 0);
  EXPECT_FALSE(t->Closed(200ms)) << a.Log();
  // The group still works: a command through b reaches the terminal on a.
  Answering answering(*t);
  EXPECT_EQ(b.Run(1)["code"], 200) << b.Log();
  EXPECT_EQ(answering.Commands(), 1);
  EXPECT_NE(b.Log().find("丢弃签名缺失或有误的消息"), std::string::npos) << b.Log();
  EXPECT_EQ(a.Log().find(kSecret), std::string::npos);
  EXPECT_EQ(b.Log().find(kSecret), std::string::npos);
}

// Without a group nothing of it reaches the broker, and a command for a
// vehicle served by another driver is refused at once, as before.
TEST_F(ClusterTest, WithoutAGroupNothingChanges) {
  Recording group(broker_.uri(), "jt808cluster/#");
  Instance a(dir_, broker_, "svc-a", ""), b(dir_, broker_, "svc-b", "");
  auto t = a.Login(1);
  ASSERT_TRUE(t) << a.Log();
  const auto start = Clock::now();
  auto r = b.Run(1);
  EXPECT_LT(Clock::now() - start, 500ms);
  ASSERT_FALSE(r.is_null());
  EXPECT_EQ(r["code"], 400);
  EXPECT_NE(r.dump().find("终端(" + Plate(1) + ")尚未注册或鉴权:"), std::string::npos) << r.dump();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(group.Seen().empty());
  EXPECT_EQ(a.Log().find("集群"), std::string::npos);
}

}  // namespace
}  // namespace cluster_it
