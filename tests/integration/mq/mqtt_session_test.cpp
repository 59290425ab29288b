// The MQTT connector against brokers that misbehave in ways a real mosquitto
// will not (a stand-in on a loopback port), and against mosquitto where it can:
// the broker's keep-alive and packet limit, publishes past their deadline, a
// broker that stops acknowledging, a slow uplink, closing from any thread,
// and dialling IPv6 literals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "await.h"
#include "mq_events.h"
#include "child_process.h"
#include "log_capture.h"
#include "logging/logger.h"
#include "mosquitto.h"
#include "mq/mqtt_client.h"
#include "mqtt_stand_in.h"

namespace mq {
namespace {

using namespace std::chrono_literals;
using test::StandInBroker;
using test_support::Recorder;
using Clock = std::chrono::steady_clock;

MQTTConfig ConfigFor(int port, std::uint32_t version = 4) {
  MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Username.clear();
  c.ProtocolVersion = version;
  return c;
}

struct Client {
  std::unique_ptr<MQ> mq;
  std::function<void()> close;
  ~Client() {
    if (close) close();
  }
};

Client Connect(const MQTTConfig& config, std::chrono::milliseconds publish_timeout = 60s) {
  auto r = NewMQTTClient(config, publish_timeout);
  if (!r) ADD_FAILURE() << r.error().text();
  if (!r) return {};
  return Client{std::move(r->first), std::move(r->second)};
}

// Publishes one point and waits for its outcome.
common::Status PublishAndWait(MQ& mq, std::vector<std::string> topic, std::string payload,
                              std::chrono::seconds wait = 10s) {
  auto result = std::make_shared<std::promise<common::Status>>();
  auto f = result->get_future();
  mq.PublishAsync(common::Context(), std::move(topic), std::move(payload),
                  [result](common::Status st) { result->set_value(std::move(st)); });
  if (f.wait_for(wait) != std::future_status::ready) return common::Fail(common::Error("no outcome"));
  return f.get();
}

// A 5.0 CONNACK, accepted, with the given properties (identifier and value bytes).
std::vector<std::uint8_t> Connack5(std::vector<std::uint8_t> props) {
  std::vector<std::uint8_t> p{0x20, static_cast<std::uint8_t>(3 + props.size()), 0x00, 0x00,
                              static_cast<std::uint8_t>(props.size())};
  p.insert(p.end(), props.begin(), props.end());
  return p;
}

TEST(MQTTSession, PingsAtTheBrokersServerKeepAlive) {
  // The connector asks for 60 s; the broker's CONNACK says 1 s: pings come every second.
  StandInBroker broker({.v5 = true, .connack = Connack5({0x13, 0x00, 0x01})});
  auto config = ConfigFor(broker.port(), 5);
  config.KeepAlive = 60;
  auto c = Connect(config);
  ASSERT_TRUE(c.mq);
  const auto seen = broker.packets.WaitFor(3, 5s);
  ASSERT_EQ(seen, (std::vector<std::string>{"CONNECT", "PINGREQ", "PINGREQ"}));
  const auto connect = broker.Times("CONNECT")[0];
  const auto pings = broker.Times("PINGREQ");
  EXPECT_GE(pings[0] - connect, 900ms);
  EXPECT_LT(pings[0] - connect, 1800ms);
}

// mosquitto with a packet limit, which it announces to 5.0 clients in CONNACK.
class LimitedMosquitto final {
 public:
  explicit LimitedMosquitto(std::size_t max_packet) : port_(test_support::FreePort()) {
    const std::string conf = dir_.path() + "/mosquitto.conf";
    test_support::WriteFile(conf, fmt::format("listener {} 127.0.0.1\npersistence false\nuser root\n"
                                              "allow_anonymous true\nmax_packet_size {}\n",
                                              port_, max_packet));
    process_ =
        std::make_unique<test_support::Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf},
                                                std::vector<std::string>{}, dir_.path() + "/mosquitto.log");
    if (!test_support::WaitForPort(port_, Clock::now() + 10s, process_.get()))
      ADD_FAILURE() << "mosquitto did not start";
  }
  int port() const { return port_; }

 private:
  test_support::TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<test_support::Process> process_;
};

TEST(MQTTSession, APublishOverTheBrokersPacketLimitFailsAloneAndTheRestGoOn) {
  LimitedMosquitto mosquitto(1000);
  // The stand-in drops the connection for a packet over its limit, as a broker does.
  StandInBroker stand_in({.v5 = true, .connack = Connack5({0x27, 0x00, 0x00, 0x03, 0xe8}), .max_packet = 1000});
  struct Case {
    const char* name;
    int port;
  };
  const Case cases[] = {{"mosquitto with max_packet_size 1000", mosquitto.port()},
                        {"a broker announcing 1000 bytes", stand_in.port()}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto config = ConfigFor(cs.port, 5);
    config.Qos = 1;
    Recorder<std::string> events;
    auto c = Connect(config);
    ASSERT_TRUE(c.mq);
    c.mq->Callback(std::make_shared<test_support::ConnectionEvents>(events));
    ASSERT_TRUE(PublishAndWait(*c.mq, {"big", "before"}, std::string(100, 'x')));
    // Topic "big/one" (2 + 7), packet id 2, property length 1, payload 2000, fixed header 3.
    const auto big = PublishAndWait(*c.mq, {"big", "one"}, std::string(2000, 'x'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(),
              "MQTT error: the publish to \"big/one\" is 2015 bytes, over the broker's maximum packet size 1000");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(PublishAndWait(*c.mq, {"big", "after"}, std::string(900, 'y')));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(events.Items().empty()) << "the connection was lost";
  }
}

TEST(MQTTSession, PublishesPastTheirDeadlineGiveUpTheirPlaceInTheBrokersQuota) {
  // Receive Maximum 2; nothing is acknowledged. Two publishes time out: the
  // next one must still be sent, not held behind them.
  StandInBroker broker({.v5 = true, .connack = Connack5({0x21, 0x00, 0x02})});
  broker.ack_publishes = false;
  auto config = ConfigFor(broker.port(), 5);
  config.Qos = 1;
  config.KeepAlive = 30;
  Recorder<std::string> outcomes;  // outlives the client, which fails what still waits
  auto c = Connect(config, 300ms);
  ASSERT_TRUE(c.mq);
  auto record = [&](common::Status st) { outcomes.Add(st ? "ok" : st.error().text()); };
  for (int i = 0; i < 2; ++i) c.mq->PublishAsync(common::Context(), {"q"}, "x", record);
  ASSERT_EQ(outcomes.WaitFor(2, 2s).size(), 2u);
  EXPECT_EQ(outcomes.Items()[0], "publish: context deadline exceeded");
  EXPECT_EQ(broker.Count("PUBLISH"), 2u);
  c.mq->PublishAsync(common::Context(), {"q"}, "third", record);
  const auto deadline = Clock::now() + 2s;
  while (broker.Count("PUBLISH") < 3 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(broker.Count("PUBLISH"), 3u) << "the third publish was held behind expired ones";
}

TEST(MQTTSession, ABrokerThatAnswersPingsButNoPublishesIsRedialled) {
  StandInBroker broker;
  broker.ack_publishes = false;
  auto sink = std::make_shared<test_support::LogCapture>();
  logging::SetDefault(logging::Logger(logging::Format::kJson, sink, logging::Syslog{}, logging::InfoLevel));
  {
    auto config = ConfigFor(broker.port());
    config.Qos = 1;
    config.KeepAlive = 1;
    auto c = Connect(config, 500ms);
    ASSERT_TRUE(c.mq);
    Recorder<std::string> events;
    c.mq->Callback(std::make_shared<test_support::ConnectionEvents>(events));
    const auto begin = Clock::now();
    std::atomic<bool> stop{false};
    // Publishes keep coming, each timing out, while pings are answered.
    std::thread publisher([&] {
      while (!stop) {
        c.mq->PublishAsync(common::Context(), {"s"}, "x", [](common::Status) {});
        std::this_thread::sleep_for(100ms);
      }
    });
    const auto seen = events.WaitFor(2, 6s);
    stop = true;
    publisher.join();
    ASSERT_EQ(seen, (std::vector<std::string>{"Lost", "Connect"}));
    EXPECT_LT(Clock::now() - begin, 5s);
    EXPECT_GE(broker.Count("CONNECT"), 2u);
    EXPECT_GE(broker.Count("PINGREQ"), 1u) << "pings were answered all along";
    EXPECT_TRUE(sink->Contains("MQTT Lost错误: no acknowledgement from the broker within 1 s"));
  }
  logging::SetDefault(logging::Logger());
}

TEST(MQTTSession, ThePingresWaitStartsWhenThePingIsWrittenNotQueued) {
  // The broker reads nothing for 12 s (a slow uplink, past the 10 s a ping
  // is given) while megabytes wait to go out; the ping queued behind them is
  // answered once it gets through, and the connection stays.
  StandInBroker broker({.receive_buffer = 4096});
  auto config = ConfigFor(broker.port());
  config.KeepAlive = 1;
  config.GatherWindow = 0;
  auto c = Connect(config);
  ASSERT_TRUE(c.mq);
  ASSERT_FALSE(broker.packets.WaitFor(1, 2s).empty());
  broker.reading = false;
  Recorder<std::string> events;
  c.mq->Callback(std::make_shared<test_support::ConnectionEvents>(events));
  constexpr int kPublishes = 200;
  std::atomic<int> done{0}, failed{0};
  for (int i = 0; i < kPublishes; ++i) {
    c.mq->PublishAsync(common::Context(), {"bulk"}, std::string(64 << 10, 'b'), [&](common::Status st) {
      if (!st) ++failed;
      ++done;
    });
  }
  std::this_thread::sleep_for(12s);
  EXPECT_LT(done.load() - failed.load(), kPublishes) << "no backlog: the kernel took everything";
  EXPECT_TRUE(events.Items().empty()) << "lost while the ping waited behind the backlog";
  broker.reading = true;
  const auto deadline = Clock::now() + 10s;
  while ((done < kPublishes || broker.Count("PINGREQ") == 0) && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(done.load(), kPublishes);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(broker.Count("PINGREQ"), 1u);
  EXPECT_TRUE(events.Items().empty()) << events.Items().front();
}

TEST(MQTTSession, DialsIPv6Literals) {
  StandInBroker broker({.ipv6 = true});
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    auto config = ConfigFor(broker.port());
    config.Host = host;
    config.ConnectTimeout = 3;
    auto r = NewMQTTClient(config);
    ASSERT_TRUE(r) << r.error().text();
    r->second();
  }
}

// Calls the connector's close function from a handler that `arrange` hooks
// into the client, then closes again from this thread and destroys the client
// while the handler still runs: close returns at once on the client's own
// thread, and destruction waits for the handler instead of freeing what it
// still uses.
void ExpectCloseFromHandler(Client& c, const std::function<void(std::function<void()>)>& arrange) {
  std::promise<Clock::duration> closed;
  auto closed_f = closed.get_future();
  std::atomic<bool> first{true};
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto close = c.close;
  arrange([&, close, returned] {
    if (!first.exchange(false)) return;
    const auto begin = Clock::now();
    close();
    closed.set_value(Clock::now() - begin);
    std::this_thread::sleep_for(300ms);
    *returned = true;
  });
  ASSERT_EQ(closed_f.wait_for(10s), std::future_status::ready) << "the handler did not run";
  // Off the connection's thread close allows 250 ms for an unanswered publish; never more.
  EXPECT_LT(closed_f.get(), 1s) << "close waited on the client's own thread";
  c.close();
  c.mq.reset();
  EXPECT_TRUE(*returned) << "the client was destroyed under a running handler";
}

TEST(MQTTSession, CloseFromAHandlerOnTheClientsOwnThreads) {
  test_support::Mosquitto mosquitto;
  {
    SCOPED_TRACE("a publish completion on the connection's thread");
    auto config = ConfigFor(mosquitto.port());
    config.Qos = 1;
    auto c = Connect(config);
    ASSERT_TRUE(c.mq);
    ExpectCloseFromHandler(c, [&](std::function<void()> handler) {
      c.mq->PublishAsync(common::Context(), {"c"}, "x", [handler](common::Status) { handler(); });
    });
  }
  {
    SCOPED_TRACE("a message handler");
    auto c = Connect(ConfigFor(mosquitto.port()));
    ASSERT_TRUE(c.mq);
    ExpectCloseFromHandler(c, [&](std::function<void()> handler) {
      ASSERT_TRUE(c.mq->Consume(common::Context(), {"m"}, -1,
                                [handler](const std::string&, const std::vector<std::string>&,
                                          const common::Bytes&) { handler(); }));
      ASSERT_TRUE(c.mq->Publish(common::Context(), {"m"}, common::ByteView()));
    });
  }
  {
    SCOPED_TRACE("an observer told of a loss");
    test_support::Mosquitto own;
    auto c = Connect(ConfigFor(own.port()));
    ASSERT_TRUE(c.mq);
    class OnLost final : public Callback {
     public:
      explicit OnLost(std::function<void()> fn) : fn_(std::move(fn)) {}
      common::Status Connect(MQ&) override { return common::Ok(); }
      common::Status Lost(MQ&) override {
        fn_();
        return common::Ok();
      }

     private:
      std::function<void()> fn_;
    };
    ExpectCloseFromHandler(c, [&](std::function<void()> handler) {
      c.mq->Callback(std::make_shared<OnLost>(handler));
      own.Stop();
    });
  }
  {
    SCOPED_TRACE("a publish time-out");
    StandInBroker broker;
    broker.ack_publishes = false;
    auto config = ConfigFor(broker.port());
    config.Qos = 1;
    auto c = Connect(config, 200ms);
    ASSERT_TRUE(c.mq);
    ExpectCloseFromHandler(c, [&](std::function<void()> handler) {
      c.mq->PublishAsync(common::Context(), {"t"}, "x", [handler](common::Status) { handler(); });
    });
  }
}

TEST(MQTTSession, CloseFromAnotherThreadWhilePublishing) {
  test_support::Mosquitto mosquitto;
  auto c = Connect(ConfigFor(mosquitto.port()));
  ASSERT_TRUE(c.mq);
  std::atomic<bool> stop{false};
  std::atomic<int> completions{0};
  std::vector<std::thread> publishers;
  for (int t = 0; t < 2; ++t) {
    publishers.emplace_back([&] {
      while (!stop) c.mq->PublishAsync(common::Context(), {"p"}, "x", [&](common::Status) { ++completions; });
    });
  }
  std::this_thread::sleep_for(200ms);
  const auto begin = Clock::now();
  std::thread closer([&] { c.close(); });
  closer.join();
  EXPECT_LT(Clock::now() - begin, 1s);
  stop = true;
  for (auto& t : publishers) t.join();
  EXPECT_GT(completions.load(), 0);
}

}  // namespace
}  // namespace mq
