#include "mq/mqtt_client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "await.h"
#include "mosquitto.h"
#include "mqtt_subscriber.h"

namespace mq {
namespace {

using test_support::Mosquitto;
using test_support::MqttSubscriber;
using test_support::Recorder;

struct Received {
  std::string topic;
  std::vector<std::string> segments;
  std::string payload;
};

MQTTConfig ConfigFor(const Mosquitto& broker) {
  MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = broker.port();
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
  auto r = NewMQTTClient(config);
  if (!r) ADD_FAILURE() << r.error().text();
  if (!r) return {};
  return Connected{std::move(r->first), std::move(r->second)};
}

common::ByteView View(const std::string& s) {
  return common::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Records connection events as "<name>:Connect" / "<name>:Lost".
class RecordingObserver final : public Callback {
 public:
  RecordingObserver(std::string name, Recorder<std::string>& log) : name_(std::move(name)), log_(log) {}
  common::Status Connect(MQ&) override {
    log_.Add(name_ + ":Connect");
    return common::Ok();
  }
  common::Status Lost(MQ&) override {
    log_.Add(name_ + ":Lost");
    return common::Ok();
  }

 private:
  std::string name_;
  Recorder<std::string>& log_;
};

TEST(MQTTClient, PublishSendsJoinedTopicWithQos0AndNoRetain) {
  Mosquitto broker;
  MqttSubscriber sub(broker.uri(), "#");
  auto c = Connect(ConfigFor(broker));
  ASSERT_TRUE(c.mq);

  const std::string payload = std::string("{\"speed\":12.5}") + std::string(1, '\0') + "\xff";
  ASSERT_TRUE(c.mq->Publish(common::Context(), {"data", "p1", "t1", "d1"}, View(payload)));
  auto got = sub.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, "data/p1/t1/d1");
  EXPECT_EQ(got->payload, payload);
  EXPECT_EQ(got->qos, 0);
  EXPECT_FALSE(got->retained);

  std::promise<common::Status> done;
  c.mq->PublishAsync(common::Context(), {"warn", "p1"}, "async",
                     [&](common::Status st) { done.set_value(st); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  got = sub.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, "warn/p1");
  EXPECT_EQ(got->payload, "async");
}

TEST(MQTTClient, ConsumeSplitsTopicWithSplitN) {
  Mosquitto broker;
  auto c = Connect(ConfigFor(broker));
  ASSERT_TRUE(c.mq);
  struct Case {
    const char* name;
    std::vector<std::string> filter;
    int split_n;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two pieces", {"a", "+", "c"}, 2, {"a", "b/c"}},
      {"every level", {"a", "#"}, -1, {"a", "b", "c"}},
      {"no segments", {"a", "b", "c"}, 0, {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    Recorder<Received> got;
    ASSERT_TRUE(c.mq->Consume(
        common::Context(), cs.filter, cs.split_n,
        [&](const std::string& topic, const std::vector<std::string>& segs, const common::Bytes& payload) {
          got.Add(Received{topic, segs, std::string(payload.begin(), payload.end())});
        }));
    ASSERT_TRUE(c.mq->Publish(common::Context(), {"a", "b", "c"}, View("m")));
    auto items = got.WaitFor(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].topic, "a/b/c");
    EXPECT_EQ(items[0].segments, cs.want);
    EXPECT_EQ(items[0].payload, "m");
    ASSERT_TRUE(c.mq->UnSubscription(common::Context(), cs.filter));
  }
}

TEST(MQTTClient, UnSubscriptionStopsDeliveries) {
  Mosquitto broker;
  MqttSubscriber probe(broker.uri(), "x/#");
  Recorder<std::string> got;
  auto c = Connect(ConfigFor(broker));
  ASSERT_TRUE(c.mq);
  ASSERT_TRUE(c.mq->Consume(
      common::Context(), {"x", "a"}, -1,
      [&](const std::string& t, const std::vector<std::string>&, const common::Bytes&) { got.Add(t); }));
  ASSERT_TRUE(c.mq->UnSubscription(common::Context(), {"x", "a"}));
  ASSERT_TRUE(c.mq->Publish(common::Context(), {"x", "a"}, View("1")));
  ASSERT_TRUE(c.mq->Publish(common::Context(), {"x", "end"}, View("2")));
  // The probe sees both in order, so the first has passed the broker by then.
  ASSERT_TRUE(probe.Next().has_value());
  ASSERT_TRUE(probe.Next().has_value());
  EXPECT_TRUE(got.Items().empty());
}

TEST(MQTTClient, ReconnectTellsObserversLostThenConnectInOrder) {
  Mosquitto broker;
  Recorder<std::string> log;  // outlives the connector, whose observers write here
  auto c = Connect(ConfigFor(broker));
  ASSERT_TRUE(c.mq);
  c.mq->Callback(std::make_shared<RecordingObserver>("first", log));
  c.mq->Callback(std::make_shared<RecordingObserver>("second", log));
  log.Clear();  // the first connection may report itself after registration

  broker.Restart();
  const auto events = log.WaitFor(4, std::chrono::seconds(30));
  EXPECT_EQ(events,
            (std::vector<std::string>{"first:Lost", "second:Lost", "first:Connect", "second:Connect"}));

  MqttSubscriber sub(broker.uri(), "data/#");
  ASSERT_TRUE(c.mq->Publish(common::Context(), {"data", "p1", "t1", "d1"}, View("again")));
  auto got = sub.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, "data/p1/t1/d1");
  EXPECT_EQ(got->payload, "again");
}

TEST(MQTTClient, PublishWhileDisconnectedFailsPromptly) {
  Mosquitto broker;
  Recorder<std::string> log;
  auto c = Connect(ConfigFor(broker));
  ASSERT_TRUE(c.mq);
  c.mq->Callback(std::make_shared<RecordingObserver>("o", log));
  log.Clear();
  broker.Stop();
  ASSERT_EQ(log.WaitFor(1, std::chrono::seconds(20)), std::vector<std::string>{"o:Lost"});
  EXPECT_FALSE(c.mq->Publish(common::Context(), {"a"}, View("x")));
  std::promise<common::Status> done;
  c.mq->PublishAsync(common::Context(), {"a"}, "x", [&](common::Status st) { done.set_value(st); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(fut.get());
}

TEST(MQTTClient, AppliesLoginKeepAliveAndEmptyClientId) {
  Mosquitto broker(Mosquitto::Options{"driver", "pa55word"});
  auto config = ConfigFor(broker);
  config.Username = "driver";
  config.Password = "pa55word";
  config.KeepAlive = 30;
  {
    auto c = Connect(config);
    ASSERT_TRUE(c.mq);
  }
  const std::string log = broker.Log();
  // The broker assigns an identifier ("auto-...") to a client that sends none.
  EXPECT_NE(log.find(" as auto-"), std::string::npos) << log;
  EXPECT_NE(log.find("k30"), std::string::npos) << log;
  EXPECT_NE(log.find("u'driver'"), std::string::npos) << log;
}

TEST(MQTTClient, FirstConnectionFailureIsReturnedWithoutPassword) {
  Mosquitto broker(Mosquitto::Options{"driver", "pa55word"});
  struct Case {
    const char* name;
    int port;
    std::string password;
  };
  const Case cases[] = {
      {"wrong password", broker.port(), "wrong-secret"},
      {"nothing listening", 1, "pa55word"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto config = ConfigFor(broker);
    config.Port = cs.port;
    config.Username = "driver";
    config.Password = cs.password;
    config.ConnectTimeout = 5;
    const auto begin = std::chrono::steady_clock::now();
    auto r = NewMQTTClient(config);
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(r.error().text().find(cs.password), std::string::npos) << r.error().text();
  }
}

class FailingObserver final : public Callback {
 public:
  common::Status Connect(MQ&) override { return common::Ok(); }
  common::Status Lost(MQ&) override { return common::Fail("boom"); }
};

TEST(MQTTClientDeathTest, ObserverErrorEndsTheProcess) {
  // Forked from this process: the broker belongs to the parent and is stopped by it.
  GTEST_FLAG_SET(death_test_style, "fast");
  Mosquitto broker;
  EXPECT_EXIT(
      {
        auto c = Connect(ConfigFor(broker));
        c.mq->Callback(std::make_shared<FailingObserver>());
        broker.Stop();
        // The process ends from the connector's thread; this only bounds the wait.
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::exit(0);
      },
      testing::ExitedWithCode(1), "lost callback err, boom");
}

}  // namespace
}  // namespace mq
