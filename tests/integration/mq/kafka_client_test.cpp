#include "mq/kafka_client.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include <future>
#include <map>

#include "await.h"
#include "kafka_mock.h"

namespace mq {
namespace {

using test_support::KafkaMockCluster;
using test_support::Recorder;

constexpr int kPartitions = 4;

struct Record {
  std::string topic;
  std::string key;
  std::string value;
  std::int32_t partition;
};

// Reads every partition of `topic` from the beginning, without a group.
std::vector<Record> ReadAll(const std::string& bootstraps, const std::string& topic, std::size_t want) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstraps, err);
  conf->set("group.id", "reader", err);
  conf->set("enable.auto.commit", "false", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  std::vector<RdKafka::TopicPartition*> parts;
  for (int p = 0; p < kPartitions; ++p) {
    parts.push_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
  }
  c->assign(parts);
  RdKafka::TopicPartition::destroy(parts);
  std::vector<Record> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.size() < want && std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<RdKafka::Message> m(c->consume(100));
    if (m->err() != RdKafka::ERR_NO_ERROR) continue;
    out.push_back(Record{m->topic_name(), m->key() ? *m->key() : "",
                         std::string(static_cast<const char*>(m->payload()), m->len()), m->partition()});
  }
  c->close();
  return out;
}

class KafkaClientTest : public testing::Test {
 protected:
  KafkaConfig Config() const {
    KafkaConfig c;
    c.Brokers = {cluster_.bootstraps()};
    c.GroupID = "driver-test";
    return c;
  }

  struct Connected {
    std::unique_ptr<MQ> mq;
    std::function<void()> close;
    ~Connected() {
      if (close) close();
    }
  };

  Connected Connect(const KafkaConfig& config,
                    std::chrono::milliseconds publish_timeout = std::chrono::seconds(60)) {
    auto r = NewKafkaClient(config, publish_timeout);
    if (!r) ADD_FAILURE() << r.error().text();
    if (!r) return {};
    return Connected{std::move(r->first), std::move(r->second)};
  }

  KafkaMockCluster cluster_{{{"data", kPartitions},
                             {"x", kPartitions},
                             {"spread", kPartitions},
                             {"pinned", kPartitions},
                             {"session", kPartitions}}};
};

common::ByteView View(const std::string& s) {
  return common::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST_F(KafkaClientTest, TopicIsFirstSegmentAndKeyTheRest) {
  auto c = Connect(Config());
  ASSERT_TRUE(c.mq);
  struct Case {
    std::vector<std::string> segments;
    std::string topic;
    std::string key;
  };
  const Case cases[] = {
      {{"x"}, "x", "x"},
      {{"data", "p1", "t1", "d1"}, "data", "p1/t1/d1"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.key);
    ASSERT_TRUE(c.mq->Publish(common::Context(), cs.segments, View("v-" + cs.key)));
    auto got = ReadAll(cluster_.bootstraps(), cs.topic, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].topic, cs.topic);
    EXPECT_EQ(got[0].key, cs.key);
    EXPECT_EQ(got[0].value, "v-" + cs.key);
  }
}

TEST_F(KafkaClientTest, EmptyTopicFailsEverywhere) {
  auto c = Connect(Config());
  ASSERT_TRUE(c.mq);
  auto noop = [](const std::string&, const std::vector<std::string>&, const common::Bytes&) {};
  std::promise<common::Status> done;
  c.mq->PublishAsync(common::Context(), {}, "x", [&](common::Status st) { done.set_value(st); });
  const common::Status results[] = {
      c.mq->Publish(common::Context(), {}, View("x")),
      done.get_future().get(),
      c.mq->Consume(common::Context(), {}, -1, noop),
      c.mq->UnSubscription(common::Context(), {}),
  };
  for (const auto& st : results) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "topic为空");
  }
}

TEST_F(KafkaClientTest, ConfigurationErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> brokers;
    std::string version;
    std::string want;
  };
  const Case cases[] = {
      {"no brokers", {}, "", "kafka地址为空"},
      {"bad version", {cluster_.bootstraps()}, "2.x", "解析kafka的version错误:invalid version `2.x`"},
      {"short version", {cluster_.bootstraps()}, "2.8", "解析kafka的version错误:invalid version `2.8`"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto config = Config();
    config.Brokers = cs.brokers;
    config.Version = cs.version;
    auto r = NewKafkaClient(config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), cs.want);
  }
  auto config = Config();
  config.Brokers = {"127.0.0.1:1"};
  auto r = NewKafkaClient(config);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind("创建kafka客户端错误:", 0), 0u) << r.error().text();
}

TEST_F(KafkaClientTest, BalancerAndPartitionChooseThePartition) {
  struct Case {
    const char* name;
    std::string topic;
    std::string balancer;
    std::optional<std::int32_t> partition;
    std::map<std::int32_t, int> want;  // partition -> messages, of 8 with one key
  };
  const Case cases[] = {
      {"round robin ignores the key",
       "spread",
       "Murmur2Balancer",
       std::nullopt,
       {{0, 2}, {1, 2}, {2, 2}, {3, 2}}},
      {"configured partition is forced", "pinned", "", 2, {{2, 8}}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto config = Config();
    config.Balancer = cs.balancer;
    config.Partition = cs.partition;
    auto c = Connect(config);
    ASSERT_TRUE(c.mq);
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE(c.mq->Publish(common::Context(), {cs.topic, "same", "key"}, View("m")));
    std::map<std::int32_t, int> got;
    for (const auto& rec : ReadAll(cluster_.bootstraps(), cs.topic, 8)) ++got[rec.partition];
    EXPECT_EQ(got, cs.want);
  }
}

struct Received {
  std::string topic;
  std::vector<std::string> segments;
  std::string payload;
};

// Publishes `segments` until `got` has `n` items: a new group member starts at the
// newest offset only once its assignment is settled.
bool PublishUntil(MQ& mq, const std::vector<std::string>& segments, Recorder<Received>& got,
                  std::size_t n = 1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!mq.Publish(common::Context(), segments, View("payload"))) return false;
    if (got.WaitFor(n, std::chrono::milliseconds(200)).size() >= n) return true;
  }
  return false;
}

TEST_F(KafkaClientTest, SubscriptionFiltersWithMqttWildcards) {
  struct Case {
    const char* name;
    std::vector<std::string> filter;
    bool match_long;  // whether data/p1/t1/d1 reaches the handler
  };
  const Case cases[] = {
      {"one plus per level", {"data", "+", "+", "+"}, true},
      {"hash matches the rest", {"data", "#"}, true},
      {"plus is one level", {"data", "+"}, false},
  };
  int group = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Declared before the connector: its consumer thread writes here until it is closed.
    Recorder<Received> got;
    auto config = Config();
    config.Partition = 0;  // one partition keeps the order of the probes below
    config.GroupID = "filter-" + std::to_string(group++);
    auto c = Connect(config);
    ASSERT_TRUE(c.mq);
    auto [ctx, cancel] = common::Context().WithCancel();
    ASSERT_TRUE(c.mq->Consume(
        ctx, cs.filter, -1,
        [&](const std::string& topic, const std::vector<std::string>& segs, const common::Bytes& payload) {
          got.Add(Received{topic, segs, std::string(payload.begin(), payload.end())});
        }));
    if (cs.match_long) {
      ASSERT_TRUE(PublishUntil(*c.mq, {"data", "p1", "t1", "d1"}, got));
      const auto first = got.Items().front();
      EXPECT_EQ(first.topic, "data/p1/t1/d1");
      EXPECT_EQ(first.segments, (std::vector<std::string>{"data", "p1", "t1", "d1"}));
      EXPECT_EQ(first.payload, "payload");
    } else {
      // A matching probe published after the long topic proves the long one was passed over.
      ASSERT_TRUE(c.mq->Publish(common::Context(), {"data", "p1", "t1", "d1"}, View("payload")));
      ASSERT_TRUE(PublishUntil(*c.mq, {"data", "p2"}, got));
      for (const auto& r : got.Items()) EXPECT_EQ(r.topic, "data/p2");
    }
    cancel();
  }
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

TEST_F(KafkaClientTest, SessionEndTellsObserversAfterOneSecondAndUnSubscriptionDoesNot) {
  Recorder<std::string> log;
  Recorder<Received> got;
  auto c = Connect(Config());
  ASSERT_TRUE(c.mq);
  c.mq->Callback(std::make_shared<RecordingObserver>("first", log));
  c.mq->Callback(std::make_shared<RecordingObserver>("second", log));
  auto [ctx, cancel] = common::Context().WithCancel();
  ASSERT_TRUE(c.mq->Consume(
      ctx, {"session", "#"}, 2,
      [&](const std::string& topic, const std::vector<std::string>& segs, const common::Bytes&) {
        got.Add(Received{topic, segs, {}});
      }));
  ASSERT_TRUE(PublishUntil(*c.mq, {"session", "a", "b"}, got));
  EXPECT_EQ(got.Items().front().segments, (std::vector<std::string>{"session", "a/b"}));

  // UnSubscription succeeds and the subscription goes on.
  ASSERT_TRUE(c.mq->UnSubscription(common::Context(), {"session", "#"}));
  const std::size_t before = got.Items().size();
  ASSERT_TRUE(PublishUntil(*c.mq, {"session", "c"}, got, before + 1));
  EXPECT_TRUE(log.Items().empty());

  const auto begin = std::chrono::steady_clock::now();
  cancel();
  const auto events = log.WaitFor(4, std::chrono::seconds(20));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  EXPECT_EQ(events,
            (std::vector<std::string>{"first:Lost", "second:Lost", "first:Connect", "second:Connect"}));
}

}  // namespace
}  // namespace mq

namespace mq {
namespace {

// With the broker gone a publish fails once the publish time-out (or the
// call's earlier deadline) has passed, not after the client's own five minutes.
TEST_F(KafkaClientTest, PublishToADownBrokerFailsAtThePublishTimeout) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds connector_limit;
    std::chrono::milliseconds call_deadline;  // 0: none
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {"the connector's limit", 1000ms, 0ms, 1000ms},
      {"the call's earlier deadline", 60'000ms, 400ms, 400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KafkaConfig config = Config();
    config.Acks = -1;
    auto conn = Connect(config, c.connector_limit);
    ASSERT_TRUE(conn.mq);
    ASSERT_TRUE(conn.mq->Publish(common::Context(), {"data", "k"}, View("up")));
    cluster_.SetBrokerDown(true);
    common::Context ctx;
    if (c.call_deadline.count() > 0) ctx = ctx.WithTimeout(c.call_deadline);
    const auto begin = std::chrono::steady_clock::now();
    const common::Status st = conn.mq->Publish(ctx, {"data", "k"}, View("down"));
    const auto took = std::chrono::steady_clock::now() - begin;
    cluster_.SetBrokerDown(false);
    EXPECT_FALSE(st);
    EXPECT_GE(took, c.expected - 50ms);
    EXPECT_LT(took, c.expected + 4s);
  }
}

}  // namespace
}  // namespace mq
