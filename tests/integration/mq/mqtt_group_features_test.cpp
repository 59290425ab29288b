// What several connectors sharing one broker rely on: retained publishes,
// a QoS per call, a will, QoS 1 subscriptions and subscriptions that come
// back after a reconnect; against a real mosquitto on 127.0.0.1.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "await.h"
#include "mosquitto.h"
#include "mq/context_keys.h"
#include "mq/mqtt_client.h"
#include "mq_events.h"
#include "mqtt_subscriber.h"

namespace mq {
namespace {

using test_support::Mosquitto;
using test_support::MqttSubscriber;
using test_support::Recorder;
using namespace std::chrono_literals;

MQTTConfig ConfigFor(std::uint16_t port) {
  MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Username.clear();
  return c;
}

struct Connected {
  std::unique_ptr<MQ> mq;
  std::function<void()> close;
  ~Connected() {
    if (close) close();
  }
};

Connected Connect(const MQTTConfig& config) {
  auto r = NewMQTTClient(config, std::chrono::seconds(10));
  if (!r) ADD_FAILURE() << r.error().text();
  if (!r) return {};
  return Connected{std::move(r->first), std::move(r->second)};
}

common::ByteView View(const std::string& s) {
  return common::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

const common::Context kRetained = common::Context().WithValue(kRetainKey, true);

common::Context WithQos(int qos) { return common::Context().WithValue(kQosKey, qos); }

// A TCP relay on 127.0.0.1 in front of the broker whose connections can be
// cut at once: both sides see their peer go without an MQTT DISCONNECT, as
// when a process dies or a link breaks. It keeps accepting after a cut.
class Relay final {
 public:
  explicit Relay(std::uint16_t upstream) : upstream_(upstream) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_fd_, 4);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    Cut();
    close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

  // Closes every relayed connection on both sides.
  void Cut() {
    std::lock_guard lock(mu_);
    for (auto& [a, b] : pairs_) {
      shutdown(a, SHUT_RDWR);
      shutdown(b, SHUT_RDWR);
    }
  }
  int accepted() const { return accepted_.load(); }

 private:
  void Run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        for (auto& [a, b] : pairs_) {
          fds.push_back({a, POLLIN, 0});
          fds.push_back({b, POLLIN, 0});
        }
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) Accept();
      std::lock_guard lock(mu_);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const std::size_t pair = (i - 1) / 2;
        if (pair >= pairs_.size()) continue;
        const int from = fds[i].fd;
        const int to = (i % 2 == 1) ? pairs_[pair].second : pairs_[pair].first;
        const ssize_t n = read(from, buf.data(), buf.size());
        if (n <= 0 || send(to, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          close(pairs_[pair].first);
          close(pairs_[pair].second);
          pairs_[pair] = {-1, -1};
        }
      }
      std::erase_if(pairs_, [](const auto& p) { return p.first < 0; });
    }
    std::lock_guard lock(mu_);
    for (auto& [a, b] : pairs_) {
      close(a);
      close(b);
    }
    pairs_.clear();
  }

  void Accept() {
    const int client = accept(listen_fd_, nullptr, nullptr);
    if (client < 0) return;
    const int broker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(upstream_);
    if (connect(broker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(client);
      close(broker);
      return;
    }
    ++accepted_;
    std::lock_guard lock(mu_);
    pairs_.emplace_back(client, broker);
  }

  std::uint16_t upstream_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::pair<int, int>> pairs_;  // client side, broker side
  std::thread thread_;
};

// The number of lines of the broker's log that match `pattern`.
std::size_t CountLog(const Mosquitto& broker, const std::string& pattern) {
  const std::string log = broker.Log();
  const std::regex re(pattern);
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
}

TEST(MQTTGroup, RetainedPublishReachesALaterSubscriberAndAnEmptyOneRemovesIt) {
  Mosquitto broker;
  auto c = Connect(ConfigFor(broker.port()));
  ASSERT_TRUE(c.mq);

  ASSERT_TRUE(c.mq->Publish(kRetained, {"g", "state", "n1"}, View("up")));
  {
    MqttSubscriber later(broker.uri(), "g/state/n1");
    const auto got = later.Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->payload, "up");
    EXPECT_TRUE(got->retained);
  }

  // Removed with an empty retained publish, made without waiting.
  std::promise<common::Status> removed;
  c.mq->PublishAsync(kRetained, {"g", "state", "n1"}, "", [&](common::Status st) { removed.set_value(st); });
  auto outcome = removed.get_future();
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(outcome.get());

  // A plain publish is not kept either: a new subscriber's first message is
  // the marker published after it subscribed, not a retained one.
  ASSERT_TRUE(c.mq->Publish(common::Context(), {"g", "state", "n1"}, View("plain")));
  MqttSubscriber after(broker.uri(), "g/state/n1");
  ASSERT_TRUE(c.mq->Publish(common::Context(), {"g", "state", "n1"}, View("marker")));
  const auto got = after.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, "marker");
  EXPECT_FALSE(got->retained);
}

TEST(MQTTGroup, QosOfOnePublishOverridesTheConfiguredOne) {
  Mosquitto broker;
  struct Case {
    const char* name;
    int configured;
    std::optional<int> asked;
    int want;
  };
  const Case cases[] = {
      {"configured 0, asked 1", 0, 1, 1},
      {"configured 0, asked 2", 0, 2, 2},
      {"configured 1, asked 0", 1, 0, 0},
      {"configured 1, not asked", 1, std::nullopt, 1},
      {"configured 0, not asked", 0, std::nullopt, 0},
  };
  int n = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto config = ConfigFor(broker.port());
    config.Qos = cs.configured;
    auto c = Connect(config);
    ASSERT_TRUE(c.mq);
    const std::string topic = fmt::format("g/qos/{}", n++);
    const common::Context ctx = cs.asked ? WithQos(*cs.asked) : common::Context();
    ASSERT_TRUE(c.mq->Publish(ctx, {topic}, View("m")));
    const std::string received = fmt::format(R"(Received PUBLISH from \S+ \(d0, q{}, r0, m\d+, '{}')", cs.want, topic);
    // An acknowledged publish is done only once the broker has answered it;
    // one at QoS 0 once written, before the broker may have read it.
    if (cs.want == 0) test_support::Eventually([&] { return CountLog(broker, received) > 0; }, 5s);
    EXPECT_EQ(CountLog(broker, received), 1u) << broker.Log();
    if (cs.want == 1) {
      EXPECT_GE(CountLog(broker, "Sending PUBACK to"), 1u);
    }
    if (cs.want == 2) {
      EXPECT_GE(CountLog(broker, "Received PUBREL from"), 1u);
    }
  }
}

TEST(MQTTGroup, WillIsPublishedWhenTheLinkDiesAndNotOnAClose) {
  Mosquitto broker;
  MqttSubscriber watcher(broker.uri(), "g/will/#");
  for (const std::uint32_t version : {4u, 5u}) {
    SCOPED_TRACE(version);
    const std::string v = std::to_string(version);
    Relay relay(broker.port());
    auto config = ConfigFor(relay.port());
    config.ProtocolVersion = version;
    config.Will = MQTTWill{{"g", "will", v}, "gone " + v};
    auto c = Connect(config);
    ASSERT_TRUE(c.mq);

    relay.Cut();
    const auto got = watcher.Next(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, "g/will/" + v);
    EXPECT_EQ(got->payload, "gone " + v);
    // Retained (the default): a node that subscribes later learns it too.
    MqttSubscriber later(broker.uri(), "g/will/" + v);
    const auto kept = later.Next();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->payload, "gone " + v);
    EXPECT_TRUE(kept->retained);
    // The connector dials again through the relay, will and all.
    ASSERT_TRUE(test_support::Eventually([&] { return relay.accepted() >= 2; }, 10s));
  }

  // A clean close sends DISCONNECT: the broker drops the will.
  {
    auto config = ConfigFor(broker.port());
    config.Will = MQTTWill{{"g", "will", "closed"}, "should not appear", false, 0};
    auto c = Connect(config);
    ASSERT_TRUE(c.mq);
    c.close();
    c.close = nullptr;
  }
  std::this_thread::sleep_for(500ms);
  auto marker = Connect(ConfigFor(broker.port()));
  ASSERT_TRUE(marker.mq);
  ASSERT_TRUE(marker.mq->Publish(common::Context(), {"g", "will", "closed"}, View("marker")));
  const auto got = watcher.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload, "marker");
}

TEST(MQTTGroup, SubscriptionsComeBackAfterTheBrokerRestarts) {
  Mosquitto broker;
  Recorder<std::string> events;  // outlives the connector, whose observer writes here
  Recorder<std::string> got;
  auto c = Connect(ConfigFor(broker.port()));
  ASSERT_TRUE(c.mq);
  c.mq->Callback(std::make_shared<test_support::ConnectionEvents>(events));
  for (const int qos : {0, 1}) {
    ASSERT_TRUE(c.mq->Consume(WithQos(qos), {"g", "live", std::to_string(qos)}, -1,
                              [&](const std::string& topic, const std::vector<std::string>&,
                                  const common::Bytes& payload) {
                                got.Add(topic + "=" + std::string(payload.begin(), payload.end()));
                              }));
  }
  events.Clear();

  broker.Restart();
  ASSERT_EQ(events.WaitFor(2, 30s), (std::vector<std::string>{"Lost", "Connect"}));
  // Retained, so that it arrives whether it reaches the broker before the
  // subscription or after.
  auto other = Connect(ConfigFor(broker.port()));
  ASSERT_TRUE(other.mq);
  ASSERT_TRUE(other.mq->Publish(kRetained, {"g", "live", "0"}, View("a")));
  ASSERT_TRUE(other.mq->Publish(kRetained, {"g", "live", "1"}, View("b")));
  auto items = got.WaitFor(2);
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"g/live/0=a", "g/live/1=b"}));
  // Made again at the QoS asked for.
  EXPECT_GE(CountLog(broker, R"(g/live/1 \(QoS 1\))"), 1u) << broker.Log();
}

// On reconnecting, the retained state arrives again, and observers are told
// only after the subscriptions were made again: what one publishes then
// reaches this very connector, after the retained state.
TEST(MQTTGroup, RetainedStateArrivesAgainAfterAReconnectBeforeWhatObserversPublish) {
  Mosquitto broker;
  Relay relay(broker.port());
  Recorder<std::string> got;
  std::atomic<bool> armed{false};

  class Republisher final : public Callback {
   public:
    explicit Republisher(std::atomic<bool>& armed) : armed_(armed) {}
    common::Status Connect(MQ& mq) override {
      if (!armed_) return common::Ok();
      return mq.Publish(WithQos(1), {"g", "state", "hello"}, View("hello"));
    }
    common::Status Lost(MQ&) override { return common::Ok(); }

   private:
    std::atomic<bool>& armed_;
  };

  auto c = Connect(ConfigFor(relay.port()));
  ASSERT_TRUE(c.mq);
  c.mq->Callback(std::make_shared<Republisher>(armed));
  auto other = Connect(ConfigFor(broker.port()));
  ASSERT_TRUE(other.mq);
  ASSERT_TRUE(other.mq->Publish(kRetained, {"g", "state", "n2"}, View("n2 up")));
  ASSERT_TRUE(c.mq->Consume(WithQos(1), {"g", "state", "#"}, -1,
                            [&](const std::string& topic, const std::vector<std::string>&,
                                const common::Bytes& payload) {
                              got.Add(topic + "=" + std::string(payload.begin(), payload.end()));
                            }));
  ASSERT_EQ(got.WaitFor(1), (std::vector<std::string>{"g/state/n2=n2 up"}));

  got.Clear();
  armed = true;
  relay.Cut();
  EXPECT_EQ(got.WaitFor(2, 30s), (std::vector<std::string>{"g/state/n2=n2 up", "g/state/hello=hello"}));
}

TEST(MQTTGroup, QosOneSubscriptionAcknowledgesWhatItReceives) {
  Mosquitto broker;
  Recorder<std::string> got;
  auto c = Connect(ConfigFor(broker.port()));
  ASSERT_TRUE(c.mq);
  ASSERT_TRUE(c.mq->Consume(WithQos(1), {"g", "q1"}, -1,
                            [&](const std::string&, const std::vector<std::string>&, const common::Bytes& payload) {
                              got.Add(std::string(payload.begin(), payload.end()));
                            }));
  auto other = Connect(ConfigFor(broker.port()));
  ASSERT_TRUE(other.mq);
  // More than the broker sends unacknowledged to one client (20 by default):
  // all arrive only if each is acknowledged.
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i)
    ASSERT_TRUE(other.mq->Publish(WithQos(1), {"g", "q1"}, View(std::to_string(i))));
  const auto items = got.WaitFor(kCount);
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(items[static_cast<std::size_t>(i)], std::to_string(i));
  // Delivered at QoS 1, each acknowledged once, none sent again.
  ASSERT_TRUE(test_support::Eventually(
      [&] { return CountLog(broker, R"(Received PUBACK from \S+ \(Mid: \d+, RC:0\))") >= kCount; }, 5s))
      << broker.Log();
  EXPECT_EQ(CountLog(broker, R"(Received PUBACK from \S+ \(Mid: \d+, RC:0\))"), static_cast<std::size_t>(kCount));
  EXPECT_EQ(CountLog(broker, R"(Sending PUBLISH to \S+ \(d0, q1, r0, m\d+, 'g/q1')"),
            static_cast<std::size_t>(kCount));
  EXPECT_EQ(CountLog(broker, R"(Sending PUBLISH to \S+ \(d1,)"), 0u);
}

}  // namespace
}  // namespace mq
