// Publish throughput of 1 KiB QoS 0 messages to a local mosquitto: the MQTT
// connector beside a bare Paho client doing the same, and their ratio.
#include <benchmark/benchmark.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "mosquitto.h"
#include "mq/mqtt_client.h"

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
  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return outstanding_ < kWindow; });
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
BENCHMARK(BM_ConnectorPublishAsync)->MinTime(1.0)->UseRealTime()->Repetitions(5);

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
