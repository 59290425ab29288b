// Publish throughput of 1 KiB messages to a local mosquitto: the MQTT
// connector beside a bare Paho client doing the same, and their ratio. Then
// what acknowledged delivery costs per publish, per broker: pipelined
// (a window of publishes in flight, as many terminals make them) and one at a
// time (the wait a single terminal sees before it is answered), for MQTT QoS
// 0 and 1, RabbitMQ without and with publisher confirms (a private
// rabbitmq-server, when installed) and Kafka with acks 0, 1 and all
// (librdkafka's in-process mock cluster, which shows the client's side only).
// Then the MQTT connector from one and from eight publishing threads, with
// the process CPU time per publish, and the heap allocations of one publish.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <mqtt/async_client.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "mosquitto.h"
#include "mq/context_keys.h"
#include "mq/kafka_client.h"
#include "mq/mqtt_client.h"
#include "mq/rabbit_client.h"
#include "rabbit_consumer.h"
#include "rabbitmq.h"

// Heap allocations made while counting is on, by any thread of the process.
std::atomic<bool> g_count_allocations{false};
std::atomic<std::int64_t> g_allocations{0};

void* operator new(std::size_t size) {
  if (g_count_allocations.load(std::memory_order_relaxed))
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::size_t kPayloadSize = 1024;
// Both publishers keep at most this many messages in flight.
constexpr int kWindow = 1000;

test_support::Mosquitto& Broker() {
  static test_support::Mosquitto broker;
  return broker;
}

// Counts completions and lets the publishing loop wait for room in the window.
class Window {
 public:
  explicit Window(int limit = kWindow) : limit_(limit) {}
  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return outstanding_ < limit_; });
    ++outstanding_;
  }
  void Release(bool ok) {
    {
      std::lock_guard lock(mu_);
      --outstanding_;
      if (!ok) ++failed_;
    }
    cv_.notify_all();
  }
  void Drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return outstanding_ == 0; });
  }
  int failed() const { return failed_; }

 private:
  const int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  int outstanding_ = 0;
  int failed_ = 0;
};

class BareListener final : public mqtt::iaction_listener {
 public:
  explicit BareListener(Window& w) : window_(w) {}
  void on_success(const mqtt::token&) override { window_.Release(true); }
  void on_failure(const mqtt::token&) override { window_.Release(false); }

 private:
  Window& window_;
};

void BM_BarePahoPublish(benchmark::State& state) {
  // The same queue bound as the connector's, so that the window below fits.
  mqtt::create_options create(MQTTVERSION_3_1_1);
  create.set_max_buffered_messages(10'000);
  create.set_send_while_disconnected(false);
  mqtt::async_client client(Broker().uri(), "bench-bare", create);
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  client.connect(opts)->wait();
  const std::string payload(kPayloadSize, 'x');
  Window window;
  BareListener listener(window);
  for (auto _ : state) {
    window.Acquire();
    client.publish("data/p1/t1/d1", payload.data(), payload.size(), 0, false, nullptr, listener);
  }
  window.Drain();
  client.disconnect()->wait();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayloadSize));
  if (window.failed() != 0) state.SkipWithError("publish failed");
}

void BM_ConnectorPublishAsync(benchmark::State& state) {
  mq::MQTTConfig config;
  config.Host = "127.0.0.1";
  config.Port = Broker().port();
  config.Username.clear();
  config.Qos = static_cast<int>(state.range(0));
  auto made = mq::NewMQTTClient(config);
  if (!made) {
    state.SkipWithError(made.error().text().c_str());
    return;
  }
  auto& [conn, close] = *made;
  const std::vector<std::string> topic{"data", "p1", "t1", "d1"};
  const std::string payload(kPayloadSize, 'x');
  Window window;
  for (auto _ : state) {
    window.Acquire();
    conn->PublishAsync(common::Context(), topic, payload,
                       [&window](common::Status st) { window.Release(bool(st)); });
  }
  window.Drain();
  close();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayloadSize));
  if (window.failed() != 0) state.SkipWithError("publish failed");
}

// Repetitions in random order, compared by median: the machine is shared, and
// a slow spell should not fall on one side only.
BENCHMARK(BM_BarePahoPublish)->MinTime(1.0)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_ConnectorPublishAsync)->Arg(0)->MinTime(1.0)->UseRealTime()->Repetitions(5);

// ---- what acknowledged delivery costs, per broker ----------------------------

using Made = common::Result<std::pair<std::unique_ptr<mq::MQ>, std::function<void()>>>;

// Publishes through a made connector: with `window` > 1 pipelined, else one
// at a time, each waited for.
void RunPublishes(benchmark::State& state, Made made, const common::Context& ctx,
                  const std::vector<std::string>& topic, int window_size) {
  if (!made) {
    state.SkipWithError(made.error().text().c_str());
    return;
  }
  auto& [conn, close] = *made;
  const std::string payload(kPayloadSize, 'x');
  int failed = 0;
  if (window_size <= 1) {
    for (auto _ : state) {
      if (!conn->Publish(ctx, topic, common::AsBytes(payload))) ++failed;
    }
  } else {
    Window window;
    for (auto _ : state) {
      window.Acquire();
      conn->PublishAsync(ctx, topic, payload, [&window](common::Status st) { window.Release(bool(st)); });
    }
    window.Drain();
    failed = window.failed();
  }
  close();
  state.SetItemsProcessed(state.iterations());
  if (failed != 0) state.SkipWithError("publish failed");
}

// Arguments: acknowledged (0/1), window (1 or kWindow).
void BM_MqttQos(benchmark::State& state) {
  mq::MQTTConfig config;
  config.Host = "127.0.0.1";
  config.Port = Broker().port();
  config.Username.clear();
  config.Qos = static_cast<int>(state.range(0));
  RunPublishes(state, mq::NewMQTTClient(config), common::Context(), {"data", "p1", "t1", "d1"},
               static_cast<int>(state.range(1)));
}

test_support::RabbitMq* Rabbit() {
  static std::unique_ptr<test_support::RabbitMq> broker = []() -> std::unique_ptr<test_support::RabbitMq> {
    if (!std::filesystem::exists("/usr/lib/rabbitmq/bin/rabbitmq-server")) return nullptr;
    auto b = std::make_unique<test_support::RabbitMq>();
    // Declares the exchange and a queue bound to it, as a consumer would.
    static test_support::RabbitConsumer consumer(b->port(), "ex.bench");
    return b;
  }();
  return broker.get();
}

void BM_RabbitConfirm(benchmark::State& state) {
  if (Rabbit() == nullptr) {
    state.SkipWithError("rabbitmq-server is not installed");
    return;
  }
  mq::RabbitMQConfig config;
  config.Host = "127.0.0.1";
  config.Port = Rabbit()->port();
  config.Username = test_support::RabbitMq::username();
  config.Password = test_support::RabbitMq::password();
  config.Confirm = state.range(0) != 0;
  RunPublishes(state, mq::NewRabbitClient(config),
               common::Context().WithValue(mq::kExchangeKey, std::string("ex.bench")),
               {"data", "p1", "t1", "d1"}, static_cast<int>(state.range(1)));
}

std::string KafkaMock() {
  static rd_kafka_mock_cluster_t* cluster = [] {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    rd_kafka_mock_cluster_t* c = rd_kafka_mock_cluster_new(rk, 1);
    rd_kafka_mock_topic_create(c, "data", 4, 1);
    return c;
  }();
  return rd_kafka_mock_cluster_bootstraps(cluster);
}

// Arguments: acks (0, 1, -1), window.
void BM_KafkaAcks(benchmark::State& state) {
  mq::KafkaConfig config;
  config.Brokers = {KafkaMock()};
  config.Acks = static_cast<int>(state.range(0));
  RunPublishes(state, mq::NewKafkaClient(config), common::Context(), {"data", "p1", "t1", "d1"},
               static_cast<int>(state.range(1)));
}

// CPU time of the whole process (every thread, the connector's own included).
double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One connector shared by the benchmark's threads, each publishing with its
// own window of kWindow / threads. Argument: QoS. Reports the process CPU
// microseconds per publish.
void BM_MqttThreads(benchmark::State& state) {
  static std::unique_ptr<mq::MQ> shared;
  static std::function<void()> close_shared;
  static double cpu_begin = 0;
  if (state.thread_index() == 0) {
    // The previous run's connector is closed here, when no thread uses it:
    // after the loop the other threads may still be draining their windows.
    if (close_shared) close_shared();
    shared.reset();
    mq::MQTTConfig config;
    config.Host = "127.0.0.1";
    config.Port = Broker().port();
    config.Username.clear();
    config.Qos = static_cast<int>(state.range(0));
    auto made = mq::NewMQTTClient(config);
    if (made) {
      shared = std::move(made->first);
      close_shared = std::move(made->second);
    }
    cpu_begin = ProcessCpuSeconds();
  }
  const std::vector<std::string> topic{"data", "p1", "t1", "d1"};
  const std::string payload(kPayloadSize, 'x');
  const int window_size = std::max(1, kWindow / state.threads());
  int outstanding = 0, failed = 0;
  std::mutex mu;
  std::condition_variable cv;
  for (auto _ : state) {
    if (!shared) {
      state.SkipWithError("no connection");
      break;
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return outstanding < window_size; });
      ++outstanding;
    }
    shared->PublishAsync(common::Context(), topic, payload, [&](common::Status st) {
      {
        std::lock_guard lock(mu);
        --outstanding;
        if (!st) ++failed;
      }
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return outstanding == 0; });
  }
  state.SetItemsProcessed(state.iterations());
  if (failed != 0) state.SkipWithError("publish failed");
  if (state.thread_index() == 0) {
    // Taken once this thread's window is drained; the others drain theirs
    // at about the same time.
    state.counters["cpu_us_per_publish"] =
        benchmark::Counter((ProcessCpuSeconds() - cpu_begin) * 1e6, benchmark::Counter::kAvgIterations);
  }
}

// Heap allocations per QoS 0 publish, in every thread of the process
// (the connector's threads included). Argument: the window of publishes in
// flight; with 1 the socket always has room, with kWindow the broker falls
// behind and publishes wait for the socket.
void BM_MqttAllocationsPerPublish(benchmark::State& state) {
  mq::MQTTConfig config;
  config.Host = "127.0.0.1";
  config.Port = Broker().port();
  config.Username.clear();
  auto made = mq::NewMQTTClient(config);
  if (!made) {
    state.SkipWithError(made.error().text().c_str());
    return;
  }
  auto& [conn, close] = *made;
  const std::vector<std::string> topic{"data", "p1", "t1", "d1"};
  const std::string payload(kPayloadSize, 'x');
  Window window(static_cast<int>(state.range(0)));
  // The caller's own copies of topic and payload are not counted: they are
  // made before counting starts and moved into the call.
  std::vector<std::vector<std::string>> topics(100'000, topic);
  std::vector<std::string> payloads(100'000, payload);
  std::size_t i = 0;
  g_allocations = 0;
  g_count_allocations = true;
  for (auto _ : state) {
    if (i == topics.size()) {
      state.PauseTiming();
      g_count_allocations = false;
      window.Drain();
      topics.assign(topics.size(), topic);
      payloads.assign(payloads.size(), payload);
      i = 0;
      g_count_allocations = true;
      state.ResumeTiming();
    }
    window.Acquire();
    conn->PublishAsync(common::Context(), std::move(topics[i]), std::move(payloads[i]),
                       [&window](common::Status st) { window.Release(bool(st)); });
    ++i;
  }
  window.Drain();
  g_count_allocations = false;
  close();
  state.counters["allocs_per_publish"] =
      benchmark::Counter(static_cast<double>(g_allocations.load()), benchmark::Counter::kAvgIterations);
  if (window.failed() != 0) state.SkipWithError("publish failed");
}

BENCHMARK(BM_MqttThreads)
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->MinTime(1.0)
    ->UseRealTime()
    ->Repetitions(3);
BENCHMARK(BM_MqttAllocationsPerPublish)->Arg(1)->Arg(kWindow)->Iterations(200'000);

BENCHMARK(BM_MqttQos)->ArgsProduct({{0, 1}, {1, kWindow}})->MinTime(1.0)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_RabbitConfirm)->ArgsProduct({{0, 1}, {1, kWindow}})->MinTime(1.0)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_KafkaAcks)->ArgsProduct({{0, 1, -1}, {1, kWindow}})->MinTime(1.0)->UseRealTime()->Repetitions(3);

// Keeps the console output and remembers each benchmark's rate.
class RateReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && r.aggregate_name == "median")
        rates[r.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  // One line per connection would drown the table.
  logging::SetLevel(logging::ErrorLevel);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto bare = reporter.rates.find("BM_BarePahoPublish");
  const auto conn = reporter.rates.find("BM_ConnectorPublishAsync");
  if (bare != reporter.rates.end() && conn != reporter.rates.end() && bare->second > 0) {
    std::printf("connector/bare throughput ratio: %.3f (connector overhead %.1f%%)\n",
                conn->second / bare->second, (bare->second / conn->second - 1.0) * 100.0);
  }
  benchmark::Shutdown();
  return 0;
}
