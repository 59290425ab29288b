#include "mq/rabbit_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>

#include "await.h"
#include "mq_events.h"
#include "mq/context_keys.h"
#include "publish_stream.h"
#include "rabbit_consumer.h"
#include "rabbitmq.h"

namespace mq {
namespace {

using test_support::RabbitConsumer;
using test_support::RabbitMq;
using test_support::Recorder;

// One private rabbitmq-server for the whole binary: it takes seconds to start.
class RabbitEnv final : public testing::Environment {
 public:
  void SetUp() override {
    broker = std::make_unique<RabbitMq>();
    std::printf("rabbitmq-server accepted connections after %lld ms\n",
                static_cast<long long>(broker->start_time().count()));
  }
  void TearDown() override { broker.reset(); }
  static inline std::unique_ptr<RabbitMq> broker;
};

[[maybe_unused]] const auto* const kEnv = testing::AddGlobalTestEnvironment(new RabbitEnv);

RabbitMQConfig Config() {
  RabbitMQConfig c;
  c.Host = "127.0.0.1";
  c.Port = RabbitEnv::broker->port();
  c.Username = RabbitMq::username();
  c.Password = RabbitMq::password();
  return c;
}

struct Connected {
  std::unique_ptr<MQ> mq;
  std::function<void()> close;
  ~Connected() {
    if (close) close();
  }
};

Connected Connect(const RabbitMQConfig& config = Config(),
                  std::chrono::milliseconds publish_timeout = std::chrono::seconds(60)) {
  auto r = NewRabbitClient(config, publish_timeout);
  if (!r) ADD_FAILURE() << r.error().text();
  if (!r) return {};
  return Connected{std::move(r->first), std::move(r->second)};
}

common::ByteView View(const std::string& s) {
  return common::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

common::Context WithExchange(const std::string& exchange) {
  return common::Context().WithValue(kExchangeKey, exchange);
}

TEST(RabbitClient, PublishSendsDottedKeyAsTransientText) {
  RabbitConsumer consumer(RabbitEnv::broker->port(), "ex.publish");
  auto c = Connect();
  ASSERT_TRUE(c.mq);
  ASSERT_TRUE(c.mq->Publish(WithExchange("ex.publish"), {"data", "p1", "t1", "d1"}, View("{\"a\":1}")));
  auto got = consumer.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->exchange, "ex.publish");
  EXPECT_EQ(got->routing_key, "data.p1.t1.d1");
  EXPECT_EQ(got->content_type, "text/plain");
  EXPECT_EQ(got->delivery_mode, 1);
  EXPECT_EQ(got->body, "{\"a\":1}");

  std::promise<common::Status> done;
  c.mq->PublishAsync(WithExchange("ex.publish"), {"warn", "p1"}, "async",
                     [&](common::Status st) { done.set_value(st); });
  EXPECT_TRUE(done.get_future().get());
  got = consumer.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->routing_key, "warn.p1");
  EXPECT_EQ(got->body, "async");
}

TEST(RabbitClient, ExchangeComesFromContextElseFromSettings) {
  RabbitConsumer configured(RabbitEnv::broker->port(), "ex.configured");
  RabbitConsumer named(RabbitEnv::broker->port(), "ex.named");
  struct Case {
    const char* name;
    std::string setting;
    common::Context ctx;
    std::string want_exchange;  // empty: the publish fails
  };
  const Case cases[] = {
      {"context wins over the setting", "ex.configured", WithExchange("ex.named"), "ex.named"},
      {"setting when the context has none", "ex.configured", common::Context(), "ex.configured"},
      {"a value that is not text counts as missing", "ex.configured",
       common::Context().WithValue(kExchangeKey, 42), "ex.configured"},
      {"neither", "", common::Context(), ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto config = Config();
    config.Exchange = cs.setting;
    auto c = Connect(config);
    ASSERT_TRUE(c.mq);
    auto st = c.mq->Publish(cs.ctx, {"data", "p1"}, View(cs.name));
    if (cs.want_exchange.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "context exchange not found");
      std::promise<common::Status> done;
      c.mq->PublishAsync(cs.ctx, {"data"}, "x", [&](common::Status s) { done.set_value(s); });
      auto async = done.get_future().get();
      ASSERT_FALSE(async);
      EXPECT_EQ(async.error().text(), "context exchange not found");
      EXPECT_FALSE(configured.Next(std::chrono::milliseconds(200)).has_value());
      EXPECT_FALSE(named.Next(std::chrono::milliseconds(200)).has_value());
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    auto got = (cs.want_exchange == "ex.named" ? named : configured).Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->exchange, cs.want_exchange);
    EXPECT_EQ(got->body, cs.name);
  }
}

TEST(RabbitClient, MissingExchangeIsReportedAndPublishingRecovers) {
  RabbitConsumer consumer(RabbitEnv::broker->port(), "ex.recover");
  auto c = Connect();
  ASSERT_TRUE(c.mq);
  auto st = c.mq->Publish(WithExchange("ex.does-not-exist"), {"a"}, View("lost"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("404"), std::string::npos) << st.error().text();
  ASSERT_TRUE(c.mq->Publish(WithExchange("ex.recover"), {"a"}, View("ok")));
  auto got = consumer.Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "ok");
}

int ChannelCount() {
  // One line per channel of every connection; the tests run one after another.
  const std::string out = RabbitEnv::broker->Ctl("list_channels -q --no-table-headers pid");
  return static_cast<int>(std::count(out.begin(), out.end(), '<'));
}

TEST(RabbitClient, ManyPublishesKeepTheChannelCountBounded) {
  RabbitConsumer consumer(RabbitEnv::broker->port(), "ex.many");
  const int base = ChannelCount();
  std::atomic<int> failed{0};
  Recorder<int> completions;  // outlives the connector, whose completions write here
  auto c = Connect();
  ASSERT_TRUE(c.mq);
  constexpr int kCount = 10'000;

  for (int i = 0; i < kCount; ++i) {
    if (i % 2 == 0) {
      if (!c.mq->Publish(WithExchange("ex.many"), {"data", "p", std::to_string(i)}, View("x"))) ++failed;
    } else {
      c.mq->PublishAsync(WithExchange("ex.many"), {"data", "p", std::to_string(i)}, "x",
                         [&](common::Status st) {
                           if (!st) ++failed;
                           completions.Add(1);
                         });
    }
  }
  EXPECT_EQ(completions.WaitFor(kCount / 2, std::chrono::seconds(60)).size(),
            static_cast<std::size_t>(kCount / 2));
  EXPECT_EQ(failed.load(), 0);
  int received = 0;
  while (received < kCount && consumer.Next(std::chrono::seconds(10))) ++received;
  EXPECT_EQ(received, kCount);
  EXPECT_LE(ChannelCount() - base, 1);
}

struct Received {
  std::string topic;
  std::vector<std::string> segments;
  std::string payload;
};

TEST(RabbitClient, ConsumeDeliversSplitKeyUntilUnsubscribed) {
  RabbitConsumer feeder(RabbitEnv::broker->port(), "ex.consume");
  Recorder<Received> got;  // outlives the connector, whose handlers write here
  auto c = Connect();
  ASSERT_TRUE(c.mq);
  const auto ctx = WithExchange("ex.consume").WithValue(kQueueKey, std::string("q.consume"));
  ASSERT_TRUE(c.mq->Consume(
      ctx, {"a", "*", "c"}, 2,
      [&](const std::string& topic, const std::vector<std::string>& segs, const common::Bytes& payload) {
        got.Add(Received{topic, segs, std::string(payload.begin(), payload.end())});
      }));
  feeder.Publish("ex.consume", "a.b.c", "m1");
  auto items = got.WaitFor(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].topic, "a.b.c");
  EXPECT_EQ(items[0].segments, (std::vector<std::string>{"a", "b.c"}));
  EXPECT_EQ(items[0].payload, "m1");

  ASSERT_TRUE(c.mq->UnSubscription(ctx, {"a", "*", "c"}));
  feeder.Publish("ex.consume", "a.b.c", "m2");
  // The feeder's own queue (bound with "#") sees m2, so the broker has routed it by then.
  ASSERT_TRUE(feeder.Next().has_value());
  ASSERT_TRUE(feeder.Next().has_value());
  // The queue was auto-deleted with its only consumer: the cancellation reached the broker.
  EXPECT_TRUE(test_support::Eventually([&] {
    return RabbitEnv::broker->Ctl("list_queues -q --no-table-headers name").find("q.consume") ==
           std::string::npos;
  }));
  EXPECT_EQ(got.Items().size(), 1u);
  EXPECT_FALSE(c.mq->UnSubscription(ctx, {"a", "*", "c"}));
}

TEST(RabbitClient, ConsumeNeedsQueueAndExchange) {
  auto c = Connect();
  ASSERT_TRUE(c.mq);
  auto noop = [](const std::string&, const std::vector<std::string>&, const common::Bytes&) {};
  auto st = c.mq->Consume(WithExchange("ex.x"), {"a"}, -1, noop);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context queue not found");
  st = c.mq->Consume(common::Context().WithValue(kQueueKey, std::string("q.x")), {"a"}, -1, noop);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context exchange not found");

  auto config = Config();
  config.Exchange = "ex.settings";
  config.Queue = "q.settings";
  Recorder<std::string> got;
  auto d = Connect(config);
  ASSERT_TRUE(d.mq);
  ASSERT_TRUE(d.mq->Consume(
      common::Context(), {"s", "#"}, -1,
      [&](const std::string& t, const std::vector<std::string>&, const common::Bytes&) { got.Add(t); }));
  ASSERT_TRUE(d.mq->Publish(common::Context(), {"s", "1"}, View("x")));
  EXPECT_EQ(got.WaitFor(1), std::vector<std::string>{"s.1"});
}

TEST(RabbitClient, DialFailureHidesThePassword) {
  struct Case {
    const char* name;
    int port;
    std::string password;
  };
  const Case cases[] = {
      {"wrong password", RabbitEnv::broker->port(), "not-the-s3cret"},
      {"nothing listening", 1, "the-s3cret"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto config = Config();
    config.Port = cs.port;
    config.Password = cs.password;
    auto r = NewRabbitClient(config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().rfind("创建AMQP客户端错误: ", 0), 0u) << r.error().text();
    EXPECT_EQ(r.error().text().find(cs.password), std::string::npos) << r.error().text();
  }
}

TEST(RabbitClient, CallsAfterCloseFail) {
  auto c = Connect();
  ASSERT_TRUE(c.mq);
  c.close();
  c.close();  // a second close is harmless
  EXPECT_FALSE(c.mq->Publish(WithExchange("ex.publish"), {"a"}, View("x")));
  std::promise<common::Status> done;
  c.mq->PublishAsync(WithExchange("ex.publish"), {"a"}, "x", [&](common::Status st) { done.set_value(st); });
  EXPECT_FALSE(done.get_future().get());
}

}  // namespace
}  // namespace mq

namespace mq {
namespace {

// While the broker's memory alarm blocks publishers it takes no message in:
// without confirms a publish still counts as written once it is on the
// socket; with confirms it fails at its deadline.
TEST(RabbitClient, ConfirmsDecideWhetherAPublishTheBrokerDidNotTakeCountsAsWritten) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool confirm;
    bool ok;
  };
  const Case cases[] = {{"without confirms", false, true}, {"with confirms", true, false}};
  RabbitConsumer consumer(RabbitEnv::broker->port(), "ex.confirm");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RabbitMQConfig config = Config();
    config.Confirm = c.confirm;
    auto conn = Connect(config, 1500ms);
    ASSERT_TRUE(conn.mq);
    // Confirmed while the broker takes messages in.
    ASSERT_TRUE(conn.mq->Publish(WithExchange("ex.confirm"), {"a", "b"}, View("before")));
    ASSERT_TRUE(consumer.Next().has_value());

    RabbitEnv::broker->Ctl("set_vm_memory_high_watermark 0.0000001");
    const auto begin = std::chrono::steady_clock::now();
    const common::Status st = conn.mq->Publish(WithExchange("ex.confirm"), {"a", "b"}, View("blocked"));
    const auto took = std::chrono::steady_clock::now() - begin;
    RabbitEnv::broker->Ctl("set_vm_memory_high_watermark 0.4");
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "ok" : st.error().text());
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(common::ErrorCode::kDeadline)) << st.error().text();
      EXPECT_GE(took, 1500ms);
      EXPECT_LT(took, 5s);
    }
    // Once the alarm clears the held message goes through.
    ASSERT_TRUE(consumer.Next(10s).has_value());
  }
}

// A stream of confirmed publishes while rabbitmq-server is killed and started
// again: the connector dials again by itself, every publish ends exactly once,
// what was confirmed once a consumer listened again arrives, and publishing
// works again within 10 s of the broker accepting connections.
TEST(RabbitClientFault, BrokerKilledAndRestartedIsDialledAgain) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  using PS = test_support::PublishStream;
  RabbitMQConfig config = Config();
  config.Confirm = true;
  Recorder<std::string> events;  // outlives the connector
  auto conn = Connect(config, 2s);
  ASSERT_TRUE(conn.mq);
  conn.mq->Callback(std::make_shared<test_support::ConnectionEvents>(events));
  auto consumer = std::make_unique<RabbitConsumer>(RabbitEnv::broker->port(), "ex.fault");
  PS stream(*conn.mq, WithExchange("ex.fault"), {"fault"}, 5ms, 2s, 20000);
  ASSERT_TRUE(
      stream.WaitUntil([](const auto& es) { return PS::OkAfter(es, Clock::time_point{}) >= 50; }, 10s));

  const auto killed = Clock::now();
  RabbitEnv::broker->Kill();
  ASSERT_TRUE(stream.WaitUntil([&](const auto& es) { return PS::FailedAfter(es, killed) >= 5; }, 10s));
  consumer.reset();
  EXPECT_EQ(events.WaitFor(1, 10s), std::vector<std::string>{"Lost"});

  RabbitEnv::broker->Start();
  const auto restarted = Clock::now();
  consumer = std::make_unique<RabbitConsumer>(RabbitEnv::broker->port(), "ex.fault");
  const auto listening = Clock::now();
  ASSERT_TRUE(stream.WaitUntil([&](const auto& es) { return PS::OkAfter(es, listening) >= 50; }, 15s));
  stream.StopPublishing();
  ASSERT_TRUE(stream.WaitUntil([](const auto& es) { return PS::AllEnded(es); }, 5s));
  EXPECT_EQ(events.WaitFor(2, 5s), (std::vector<std::string>{"Lost", "Connect"}));

  std::set<int> received;
  while (auto d = consumer->Next(300ms)) received.insert(std::stoi(d->body));
  const auto entries = stream.Entries();
  std::optional<Clock::time_point> back;
  std::size_t acked = 0, failed = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(e.outcomes, 1);
    if (!e.ok) {
      ++failed;
      continue;
    }
    ++acked;
    if (e.started > restarted && (!back || *e.ended < *back)) back = e.ended;
    if (e.started > listening) {
      EXPECT_TRUE(received.contains(static_cast<int>(i))) << "confirmed point " << i << " never arrived";
    }
  }
  ASSERT_TRUE(back.has_value());
  EXPECT_LT(*back - restarted, 10s);
  std::printf("rabbitmq kill: %zu publishes, %zu confirmed, %zu failed, back %lld ms after restart\n",
              entries.size(), acked, failed,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(*back - restarted).count()));
}

}  // namespace
}  // namespace mq
