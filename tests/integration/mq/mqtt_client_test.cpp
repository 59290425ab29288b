#include "mq/mqtt_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <future>
#include <set>
#include <thread>

#include "await.h"
#include "log_capture.h"
#include "logging/logger.h"
#include "mosquitto.h"
#include "mq/publish_batch.h"
#include "mqtt_subscriber.h"
#include "paused_process.h"
#include "child_process.h"
#include "publish_stream.h"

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

// A connector's settings for a broker on 127.0.0.1 (mosquitto or a stand-in), with no login.
template <typename Broker>
MQTTConfig ConfigFor(const Broker& broker) {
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

Connected Connect(const MQTTConfig& config,
                  std::chrono::milliseconds publish_timeout = std::chrono::seconds(60)) {
  auto r = NewMQTTClient(config, publish_timeout);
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

namespace mq {
namespace {

// A broker that accepts one client and its login but never acknowledges a
// publish: what a broker that hangs, or a lost acknowledgement, looks like.
class SilentBroker final {
 public:
  SilentBroker() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listen_fd_, 4);
    thread_ = std::thread([this] {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      client_fd_.store(fd);
      char buf[4096];
      bool acked = false;
      // The first read holds the CONNECT packet; everything after is swallowed.
      while (true) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (!acked) {
          const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
          if (write(fd, connack, sizeof connack) != sizeof connack) break;
          acked = true;
        }
      }
    });
  }
  ~SilentBroker() {
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    if (const int fd = client_fd_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    thread_.join();
    if (const int fd = client_fd_.load(); fd >= 0) close(fd);
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::atomic<int> client_fd_{-1};
  int port_ = 0;
  std::thread thread_;
};

TEST(MQTTClient, QosDecidesWhetherAnUnacknowledgedPublishCountsAsWritten) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int qos;
    std::chrono::milliseconds connector_limit;
    std::chrono::milliseconds call_deadline;  // 0: none
    bool ok;
    std::chrono::milliseconds ends_after;  // at least (for failures)
  };
  const Case cases[] = {
      {"qos 0 is done once sent", 0, 400ms, 0ms, true, 0ms},
      {"qos 1 fails at the connector's limit", 1, 400ms, 0ms, false, 400ms},
      {"qos 1 fails at the call's earlier deadline", 1, 60'000ms, 300ms, false, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SilentBroker broker;
    auto config = ConfigFor(broker);
    config.ConnectTimeout = 5;
    config.Qos = c.qos;
    auto conn = Connect(config, c.connector_limit);
    ASSERT_TRUE(conn.mq);
    common::Context ctx;
    if (c.call_deadline.count() > 0) ctx = ctx.WithTimeout(c.call_deadline);
    const auto begin = std::chrono::steady_clock::now();
    std::promise<common::Status> done;
    auto outcome = done.get_future();
    conn.mq->PublishAsync(ctx, {"data", "p", "t", "d"}, "x", [&](common::Status st) { done.set_value(st); });
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - begin;
    const common::Status st = outcome.get();
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "ok" : st.error().text());
    if (!c.ok) {
      EXPECT_TRUE(st.error().Is(common::ErrorCode::kDeadline)) << st.error().text();
      EXPECT_GE(took, c.ends_after);
      EXPECT_LT(took, c.ends_after + 3s);
      // The blocking form ends the same way.
      EXPECT_FALSE(conn.mq->Publish(ctx, {"data"}, View("y")));
    }
  }
}

// A stream of QoS 1 publishes while mosquitto is killed and started again:
// every publish ends exactly once, every acknowledged point reached a
// subscriber, and publishing works again within 10 s of the broker's return.
TEST(MQTTClientFault, BrokerKilledAndRestartedLosesNoAcknowledgedPoint) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  using PS = test_support::PublishStream;
  Mosquitto broker;
  MQTTConfig config = ConfigFor(broker);
  config.Qos = 1;
  auto conn = Connect(config, 2s);
  ASSERT_TRUE(conn.mq);

  std::set<int> received;
  auto drain = [&received](MqttSubscriber& sub) {
    while (auto m = sub.Next(300ms)) received.insert(std::stoi(m->payload));
  };
  auto before = std::make_unique<MqttSubscriber>(broker.uri(), "fault/#");
  test_support::PublishStream stream(*conn.mq, common::Context(), {"fault", "seq"}, 5ms, 2s, 6000);
  ASSERT_TRUE(
      stream.WaitUntil([](const auto& es) { return PS::OkAfter(es, Clock::time_point{}) >= 50; }, 10s));

  const auto killed = Clock::now();
  broker.Kill();
  // The connector notices and fails what it cannot deliver.
  ASSERT_TRUE(stream.WaitUntil([&](const auto& es) { return PS::FailedAfter(es, killed) >= 5; }, 10s));
  drain(*before);
  before.reset();

  broker.Start();
  const auto restarted = Clock::now();
  MqttSubscriber after(broker.uri(), "fault/#");
  const auto subscribed = Clock::now();
  ASSERT_TRUE(stream.WaitUntil([&](const auto& es) { return PS::OkAfter(es, subscribed) >= 50; }, 15s));
  stream.StopPublishing();
  ASSERT_TRUE(stream.WaitUntil([](const auto& es) { return PS::AllEnded(es); }, 5s));
  drain(after);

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
    // Acknowledged before the kill, or sent once a subscriber was listening again: on the broker.
    if (*e.ended < killed || e.started > subscribed) {
      EXPECT_TRUE(received.contains(static_cast<int>(i))) << "acknowledged point " << i << " never arrived";
    }
  }
  ASSERT_TRUE(back.has_value());
  EXPECT_LT(*back - restarted, 10s);
  std::printf("mosquitto kill: %zu publishes, %zu acknowledged, %zu failed, back %lld ms after restart\n",
              entries.size(), acked, failed,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(*back - restarted).count()));
}

}  // namespace
}  // namespace mq

namespace mq {
namespace {

using namespace std::chrono_literals;

// Counts how often each publish of a run was completed, and how.
class Outcomes final {
 public:
  explicit Outcomes(std::size_t n) : calls_(n) {}
  PublishDone For(std::size_t i) {
    return [this, i](common::Status st) {
      calls_[i].fetch_add(1);
      // Notified under the lock: the waiter may destroy this as soon as it sees the count.
      std::lock_guard lock(mu_);
      ++ended_;
      if (!st) failures_.push_back(st.error().text());
      cv_.notify_all();
    };
  }
  bool WaitAll(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_ >= calls_.size(); });
  }
  int Calls(std::size_t i) const { return calls_[i].load(); }
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  std::vector<std::atomic<int>> calls_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t ended_ = 0;
  std::vector<std::string> failures_;
};

std::string LoadPayload(int thread, int seq) {
  std::string p = fmt::format("{:02}:{:06}:", thread, seq);
  p.resize(1024, static_cast<char>('a' + (thread * 7 + seq) % 26));
  return p;
}

// A mosquitto whose queues towards a slow subscriber have no bound: by
// default it drops QoS 0 messages for a subscriber that falls behind.
class UnboundedMosquitto final {
 public:
  UnboundedMosquitto() : port_(test_support::FreePort()) {
    const std::string conf = dir_.path() + "/mosquitto.conf";
    test_support::WriteFile(conf, fmt::format("listener {} 127.0.0.1\npersistence false\nuser root\n"
                                              "allow_anonymous true\nmax_queued_messages 0\n",
                                              port_));
    process_ =
        std::make_unique<test_support::Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf},
                                                std::vector<std::string>{}, dir_.path() + "/mosquitto.log");
    if (!test_support::WaitForPort(port_, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                   process_.get()))
      ADD_FAILURE() << "mosquitto did not start";
  }
  std::uint16_t port() const { return port_; }
  std::string uri() const { return fmt::format("tcp://127.0.0.1:{}", port_); }
  pid_t pid() const { return process_->pid(); }

 private:
  test_support::TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<test_support::Process> process_;
};

// Eight threads publish at once while the broker reads nothing for a while
// (it is stopped until a publish finds the socket full), then everything
// drains: every payload arrives once, intact and in per-thread order, and
// every completion runs exactly once.
TEST(MQTTClientLoad, ManyThreadsFillingTheSocketLoseNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kPerThread = 2'000;
#else
  constexpr int kPerThread = 20'000;
#endif
  constexpr int kThreads = 8;
  constexpr int kWindow = 1'000;  // per thread: 8,000 at most waiting, under the connector's bound
  UnboundedMosquitto broker;
  MqttSubscriber sub(broker.uri(), "load/#");
  auto config = ConfigFor(broker);
  auto c = Connect(config);
  ASSERT_TRUE(c.mq);

  Outcomes outcomes(kThreads * kPerThread);
  std::mutex mu;
  std::condition_variable cv;
  bool socket_full = false;
  std::atomic<int> completed_elsewhere{0};
  auto paused = std::make_unique<test_support::PausedProcess>(broker.pid());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto self = std::this_thread::get_id();
      std::mutex wmu;
      std::condition_variable wcv;
      int outstanding = 0;
      for (int i = 0; i < kPerThread; ++i) {
        {
          std::unique_lock lock(wmu);
          wcv.wait(lock, [&] { return outstanding < kWindow; });
          ++outstanding;
        }
        const std::size_t idx = static_cast<std::size_t>(t) * kPerThread + i;
        auto done = outcomes.For(idx);
        c.mq->PublishAsync(common::Context(), {"load", std::to_string(t)}, LoadPayload(t, i),
                           [&, done = std::move(done)](common::Status st) {
                             if (std::this_thread::get_id() != self) completed_elsewhere.fetch_add(1);
                             done(std::move(st));
                             std::lock_guard lock(wmu);
                             --outstanding;
                             wcv.notify_all();
                           });
        if (outcomes.Calls(idx) == 0) {
          std::lock_guard lock(mu);
          if (!socket_full) {
            socket_full = true;
            cv.notify_all();
          }
        }
      }
      std::unique_lock lock(wmu);
      wcv.wait(lock, [&] { return outstanding == 0; });
    });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return socket_full; })) << "no publish ever had to wait";
  }
  paused->Resume();

  std::vector<int> next(kThreads, 0);
  int received = 0, bad = 0;
  while (received < kThreads * kPerThread) {
    auto m = sub.Next(20s);
    if (!m) break;
    ++received;
    const int t = std::stoi(m->topic.substr(5));
    ASSERT_TRUE(t >= 0 && t < kThreads) << m->topic;
    if (m->payload != LoadPayload(t, next[t])) {
      if (++bad < 5)
        ADD_FAILURE() << "thread " << t << " expected " << next[t] << ", got " << m->payload.substr(0, 10);
    }
    next[t] = std::stoi(m->payload.substr(3, 6)) + 1;
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(outcomes.WaitAll(30s));
  EXPECT_EQ(received, kThreads * kPerThread);
  EXPECT_EQ(bad, 0);
  EXPECT_FALSE(sub.Next(200ms).has_value()) << "a payload arrived twice";
  EXPECT_TRUE(outcomes.Failures().empty()) << outcomes.Failures().front();
  EXPECT_GT(completed_elsewhere.load(), 0);
  c.close();
  c.close = nullptr;
  for (std::size_t i = 0; i < kThreads * kPerThread; ++i) {
    if (outcomes.Calls(i) != 1) {
      ADD_FAILURE() << "publish " << i << " completed " << outcomes.Calls(i) << " times";
      break;
    }
  }
  std::printf("load: %d publishes, %d completed off the publishing thread\n", kThreads * kPerThread,
              completed_elsewhere.load());
}

// A protocol level and a QoS to run a case at.
struct LevelAndQos {
  const char* name;
  std::uint32_t version;
  int qos;
};

// Acknowledged publishes sent without waiting for each other, at every
// protocol level: each completes once, successfully, and arrives.
TEST(MQTTClient, PipelinedAcknowledgedPublishesAllComplete) {
  Mosquitto broker;
  const LevelAndQos cases[] = {
      {"3.1.1 QoS 1", 4, 1},
      {"3.1.1 QoS 2", 4, 2},
      {"5.0 QoS 1", 5, 1},
      {"5.0 QoS 2", 5, 2},
  };
  constexpr std::size_t kCount = 2'000;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    MqttSubscriber sub(broker.uri(), "pipe/#");
    auto config = ConfigFor(broker);
    config.ProtocolVersion = cs.version;
    config.Qos = cs.qos;
    auto c = Connect(config);
    ASSERT_TRUE(c.mq);
    Outcomes outcomes(kCount);
    for (std::size_t i = 0; i < kCount; ++i)
      c.mq->PublishAsync(common::Context(), {"pipe", cs.name}, std::to_string(i), outcomes.For(i));
    ASSERT_TRUE(outcomes.WaitAll(30s));
    const auto failures = outcomes.Failures();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    std::set<std::string> got;
    while (got.size() < kCount) {
      auto m = sub.Next(5s);
      if (!m) break;
      got.insert(m->payload);
    }
    EXPECT_EQ(got.size(), kCount);
  }
}

TEST(MQTTClient, BrokerRefusingTheLoginNamesTheReasonAtEveryVersion) {
  Mosquitto broker(Mosquitto::Options{"driver", "pa55word"});
  for (std::uint32_t version : {3u, 4u, 5u}) {
    SCOPED_TRACE(version);
    auto config = ConfigFor(broker);
    config.ProtocolVersion = version;
    config.Username = "driver";
    config.Password = "wrong-secret";
    config.ConnectTimeout = 5;
    auto r = NewMQTTClient(config);
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().text();
    EXPECT_TRUE(text == "MQTT error: connect refused: not authorized" ||
                text == "MQTT error: connect refused: bad user name or password")
        << text;
    EXPECT_EQ(text.find("wrong-secret"), std::string::npos);
  }
}

TEST(MQTTClient, RoundTripsAtEveryProtocolVersionAndQos) {
  Mosquitto broker;
  MqttSubscriber probe(broker.uri(), "rt/#");
  const LevelAndQos cases[] = {
      {"3.1 QoS 0 (the client names itself)", 3, 0},
      {"3.1 QoS 1", 3, 1},
      {"3.1.1 QoS 2", 4, 2},
      {"5.0 QoS 0", 5, 0},
      {"5.0 QoS 1", 5, 1},
      {"5.0 QoS 2", 5, 2},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto config = ConfigFor(broker);
    config.ProtocolVersion = cs.version;
    config.Qos = cs.qos;
    auto c = Connect(config);
    ASSERT_TRUE(c.mq);
    Recorder<Received> got;
    ASSERT_TRUE(c.mq->Consume(
        common::Context(), {"rt", "+"}, -1,
        [&](const std::string& topic, const std::vector<std::string>& segs, const common::Bytes& payload) {
          got.Add(Received{topic, segs, std::string(payload.begin(), payload.end())});
        }));
    const std::string payload = std::string("v") + std::to_string(cs.version) + std::string(1, '\0') + "q";
    ASSERT_TRUE(c.mq->Publish(common::Context(), {"rt", cs.name}, View(payload)));
    auto items = got.WaitFor(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].topic, std::string("rt/") + cs.name);
    EXPECT_EQ(items[0].segments, (std::vector<std::string>{"rt", cs.name}));
    EXPECT_EQ(items[0].payload, payload);
    auto seen = probe.Next();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->payload, payload);
    ASSERT_TRUE(c.mq->UnSubscription(common::Context(), {"rt", "+"}));
  }
}

TEST(MQTTClient, UnansweredPingLosesTheConnection) {
  // A broker that goes silent must be noticed whether the connector is idle
  // or keeps publishing at QoS 0, which the broker never answers.
  for (const bool publishing : {false, true}) {
    SCOPED_TRACE(publishing ? "publishing every 100 ms" : "idle");
    auto sink = std::make_shared<test_support::LogCapture>();
    logging::SetDefault(logging::Logger(logging::Format::kJson, sink, logging::Syslog{}, logging::InfoLevel));
    {
      SilentBroker broker;
      auto config = ConfigFor(broker);
      config.KeepAlive = 1;
      Recorder<std::string> log;
      const auto begin = std::chrono::steady_clock::now();
      auto c = Connect(config);
      ASSERT_TRUE(c.mq);
      c.mq->Callback(std::make_shared<RecordingObserver>("o", log));
      std::atomic<bool> stop{false};
      std::thread publisher;
      if (publishing) {
        publisher = std::thread([&] {
          while (!stop) {
            c.mq->PublishAsync(common::Context(), {"ka"}, "x", [](common::Status) {});
            std::this_thread::sleep_for(100ms);
          }
        });
      }
      const auto lost = log.WaitFor(1, 20s);
      stop = true;
      if (publisher.joinable()) publisher.join();
      ASSERT_EQ(lost, std::vector<std::string>{"o:Lost"});
      const auto took = std::chrono::steady_clock::now() - begin;
      // The first ping goes after one keep-alive period; its answer is awaited 10 s.
      EXPECT_GE(took, 10s);
      EXPECT_LT(took, 1s + 10s + 3s);
      EXPECT_TRUE(sink->Contains("MQTT Lost错误: no PINGRESP within 10 s"));
    }
    logging::SetDefault(logging::Logger());
  }
}

TEST(MQTTClient, SubscribingWithoutAnAnswerEndsAtTheConnectTimeout) {
  SilentBroker broker;
  auto config = ConfigFor(broker);
  config.ConnectTimeout = 1;
  auto c = Connect(config);
  ASSERT_TRUE(c.mq);
  struct Case {
    const char* name;
    std::function<common::Status()> call;
  };
  const Case cases[] = {
      {"subscribe", [&] { return c.mq->Consume(common::Context(), {"a"}, -1, [](auto&, auto&, auto&) {}); }},
      {"unsubscribe", [&] { return c.mq->UnSubscription(common::Context(), {"a"}); }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const auto begin = std::chrono::steady_clock::now();
    const auto st = cs.call();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_FALSE(st);
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 4s);
  }
}

TEST(MQTTClient, WaitingPublishesAreBoundedAndCloseEndsThem) {
  SilentBroker broker;
  auto config = ConfigFor(broker);
  config.Qos = 1;
  auto r = NewMQTTClient(config);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  auto& [conn, close] = *r;

  // Unacknowledged QoS 1 publishes wait; past the bound one fails at once.
  constexpr std::size_t kBound = 10'000;
  Outcomes outcomes(kBound + 1);
  for (std::size_t i = 0; i < kBound; ++i) conn->PublishAsync(common::Context(), {"b"}, "x", outcomes.For(i));
  for (std::size_t i = 0; i < kBound; ++i) ASSERT_EQ(outcomes.Calls(i), 0) << i;
  conn->PublishAsync(common::Context(), {"b"}, "x", outcomes.For(kBound));
  ASSERT_EQ(outcomes.Calls(kBound), 1);
  EXPECT_EQ(outcomes.Failures(), std::vector<std::string>{"MQTT error: too many publishes waiting"});

  // Close ends every waiting publish before it returns, each once, as a failure.
  close();
  for (std::size_t i = 0; i < kBound; ++i) ASSERT_EQ(outcomes.Calls(i), 1) << i;
  EXPECT_EQ(outcomes.Failures().size(), kBound + 1);
  std::promise<common::Status> after;
  conn->PublishAsync(common::Context(), {"b"}, "x", [&](common::Status st) { after.set_value(st); });
  auto fut = after.get_future();
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
}

}  // namespace
}  // namespace mq

namespace mq {
namespace {

using namespace std::chrono_literals;

// A thread running an io_context inside a PublishBatchScope, as a terminal I/O
// thread does.
class LoopThread final {
 public:
  LoopThread() {
    std::promise<std::thread::id> id;
    thread_ = std::thread([this, &id] {
      PublishBatchScope scope(io_);
      id.set_value(std::this_thread::get_id());
      io_.run();
    });
    id_ = id.get_future().get();
  }
  ~LoopThread() {
    work_.reset();
    thread_.join();
  }
  // Runs `step` as one handler of the loop and waits for it to return.
  template <typename Step>
  void Run(Step step) {
    std::promise<void> ran;
    asio::post(io_, [&] {
      step();
      ran.set_value();
    });
    ran.get_future().get();
  }
  std::thread::id id() const { return id_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread::id id_;
  std::thread thread_;
};

struct Completion {
  std::thread::id thread;
  bool ok;
  std::string error;
};

// Publishes that come fast gather on a loop thread and go together when the
// window ends; the first ones of a burst, before the rate shows, go at once.
// Each completes once, at QoS 0 on the loop thread itself, and the broker gets
// them all, in order.
TEST(MQTTClientBatch, PublishesUnderLoadGatherForAWindow) {
  Mosquitto broker;
  for (int qos : {0, 1, 2}) {
    SCOPED_TRACE(qos);
    Recorder<Completion> done;  // outlives the connector and the loop thread, which add to it
    MqttSubscriber sub(broker.uri(), "batch/#");
    auto config = ConfigFor(broker);
    config.Qos = qos;
    auto c = Connect(config);
    ASSERT_TRUE(c.mq);
    LoopThread loop;
    constexpr int kCount = 100;
    std::size_t done_inside = 0;
    loop.Run([&] {
      for (int i = 0; i < kCount; ++i) {
        c.mq->PublishAsync(common::Context(), {"batch", std::to_string(qos)}, std::to_string(i),
                           [&](common::Status st) {
                             done.Add({std::this_thread::get_id(), bool(st), st ? "" : st.error().text()});
                           });
      }
      done_inside = done.Items().size();
    });
    if (qos == 0) {
      EXPECT_GT(done_inside, 0u) << "the first publishes of the burst did not go at once";
      EXPECT_LT(done_inside, std::size_t{kCount}) << "nothing gathered";
    }
    const auto all = done.WaitFor(kCount);
    ASSERT_EQ(all.size(), std::size_t{kCount});
    for (const auto& d : all) {
      EXPECT_TRUE(d.ok) << d.error;
      if (qos == 0) {
        EXPECT_EQ(d.thread, loop.id());
      }
    }
    for (int i = 0; i < kCount; ++i) {
      auto m = sub.Next();
      ASSERT_TRUE(m.has_value()) << "message " << i;
      EXPECT_EQ(m->payload, std::to_string(i));
    }
    EXPECT_EQ(done.WaitFor(kCount + 1, 200ms).size(), std::size_t{kCount}) << "a publish completed twice";
  }
}

// A burst of `count` publishes made in one handler of a loop thread, with a
// gathering window of `window_ms`: how many were done before the handler
// returned, how they all ended (waited for at most 10 s), and how long that took.
struct Burst {
  std::size_t done_inside = 0;
  std::vector<bool> done;
  std::chrono::steady_clock::duration took{};
};

Burst PublishBurst(const Mosquitto& broker, std::uint32_t window_ms, int count) {
  Recorder<bool> done;  // outlives the connector and the loop thread, which add to it
  auto config = ConfigFor(broker);
  config.GatherWindow = window_ms;
  auto c = Connect(config);
  if (!c.mq) return {};
  LoopThread loop;
  Burst burst;
  const auto start = std::chrono::steady_clock::now();
  loop.Run([&] {
    for (int i = 0; i < count; ++i) {
      c.mq->PublishAsync(common::Context(), {"burst"}, std::to_string(i),
                         [&](common::Status st) { done.Add(bool(st)); });
    }
    burst.done_inside = done.Items().size();
  });
  burst.done = done.WaitFor(static_cast<std::size_t>(count), 10s);
  burst.took = std::chrono::steady_clock::now() - start;
  return burst;
}

// With no gathering window, a burst on a loop thread goes at once, publish by
// publish: at QoS 0 each is done before PublishAsync returns.
TEST(MQTTClientBatch, WithNoWindowABurstIsNotGathered) {
  Mosquitto broker;
  const Burst burst = PublishBurst(broker, 0, 100);
  EXPECT_EQ(burst.done_inside, 100u);
  EXPECT_EQ(burst.done, std::vector<bool>(100, true));
}

// The window is as long as a few publishes take to come, at most the
// configured one: a fast burst waits far less than a long configured window.
TEST(MQTTClientBatch, AFastBurstWaitsLessThanTheConfiguredWindow) {
  Mosquitto broker;
  const Burst burst = PublishBurst(broker, 3000, 200);
  ASSERT_LT(burst.done_inside, 200u) << "nothing gathered";
  EXPECT_EQ(burst.done, std::vector<bool>(200, true));
  EXPECT_LT(burst.took, 1500ms) << "the burst waited for the whole configured window";
}

// A blocking publish on a loop thread is written at once, behind what the
// thread gathered before it, and returns: it does not wait for the window.
TEST(MQTTClientBatch, BlockingPublishOnALoopThreadIsWrittenAtOnce) {
  Mosquitto broker;
  Recorder<bool> done;  // outlives the connector and the loop thread, which add to it
  MqttSubscriber sub(broker.uri(), "order/#");
  auto c = Connect(ConfigFor(broker));
  ASSERT_TRUE(c.mq);
  LoopThread loop;
  constexpr int kBurst = 40;
  common::Status blocking = common::Fail("not run");
  loop.Run([&] {
    for (int i = 0; i < kBurst; ++i) {
      c.mq->PublishAsync(common::Context(), {"order"}, std::to_string(i),
                         [&](common::Status st) { done.Add(bool(st)); });
    }
    blocking = c.mq->Publish(common::Context().WithTimeout(5s), {"order"}, View("blocking"));
  });
  EXPECT_TRUE(blocking) << blocking.error().text();
  EXPECT_EQ(done.WaitFor(kBurst), std::vector<bool>(kBurst, true));
  for (int i = 0; i <= kBurst; ++i) {
    auto m = sub.Next();
    ASSERT_TRUE(m.has_value()) << i;
    EXPECT_EQ(m->payload, i < kBurst ? std::to_string(i) : "blocking");
  }
}

// Publishes gathered for a connection that is lost before the window ends
// fail, each once, with the loss; they are not counted as written on the
// connection dialled next.
TEST(MQTTClientBatch, GatheredPublishesFailWhenTheConnectionIsLostFirst) {
  Mosquitto broker;
  Recorder<Completion> done;  // outlives the connector and the loop thread, which add to it
  Recorder<std::string> events;
  auto c = Connect(ConfigFor(broker));
  ASSERT_TRUE(c.mq);
  c.mq->Callback(std::make_shared<RecordingObserver>("mq", events));
  LoopThread loop;
  constexpr int kBurst = 40;
  std::size_t at_once = 0;
  loop.Run([&] {
    for (int i = 0; i < kBurst; ++i) {
      c.mq->PublishAsync(common::Context(), {"lost"}, std::to_string(i), [&](common::Status st) {
        done.Add({std::this_thread::get_id(), bool(st), st ? "" : st.error().text()});
      });
    }
    at_once = done.Items().size();
    // The window cannot end while this handler runs: the loss comes first.
    broker.Kill();
    events.WaitFor(1, 10s);
  });
  ASSERT_EQ(events.Items(), std::vector<std::string>{"mq:Lost"});
  ASSERT_LT(at_once, std::size_t{kBurst}) << "nothing gathered";
  const auto all = done.WaitFor(kBurst, 5s);
  ASSERT_EQ(all.size(), std::size_t{kBurst});
  for (std::size_t i = at_once; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(all[i].ok);
    EXPECT_TRUE(all[i].error.starts_with("MQTT error: connection lost: ")) << all[i].error;
    EXPECT_EQ(all[i].thread, loop.id());
  }
  EXPECT_EQ(done.WaitFor(kBurst + 1, 200ms).size(), std::size_t{kBurst});
}

// A scope that ends before its window did writes what was gathered; a
// connector closed meanwhile fails it, each publish once.
TEST(MQTTClientBatch, LeavingTheScopeWritesWhatWasGathered) {
  Mosquitto broker;
  constexpr int kBurst = 40;
  for (bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "connector closed first" : "connector open");
    MqttSubscriber sub(broker.uri(), "left/#");
    auto c = Connect(ConfigFor(broker));
    ASSERT_TRUE(c.mq);
    asio::io_context never_run(1);
    Recorder<Completion> done;
    std::size_t at_once = 0;
    {
      PublishBatchScope scope(never_run);
      for (int i = 0; i < kBurst; ++i) {
        c.mq->PublishAsync(common::Context(), {"left"}, std::to_string(i), [&](common::Status st) {
          done.Add({std::this_thread::get_id(), bool(st), st ? "" : st.error().text()});
        });
      }
      at_once = done.Items().size();
      ASSERT_LT(at_once, std::size_t{kBurst}) << "nothing gathered";
      if (close_first) {
        c.close();
        c.close = nullptr;
      }
    }
    const auto all = done.WaitFor(kBurst, 1s);
    ASSERT_EQ(all.size(), std::size_t{kBurst});
    for (std::size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(all[i].thread, std::this_thread::get_id());
      if (close_first && i >= at_once) {
        EXPECT_FALSE(all[i].ok);
        EXPECT_EQ(all[i].error, "publish: connector closed");
      } else {
        EXPECT_TRUE(all[i].ok) << all[i].error;
      }
    }
    if (!close_first) {
      for (int i = 0; i < kBurst; ++i) {
        auto m = sub.Next();
        ASSERT_TRUE(m.has_value()) << i;
        EXPECT_EQ(m->payload, std::to_string(i));
      }
    }
    EXPECT_EQ(done.WaitFor(kBurst + 1, 200ms).size(), std::size_t{kBurst});
  }
}

}  // namespace
}  // namespace mq
