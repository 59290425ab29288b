// A bounded load run on 127.0.0.1: N terminals (1,000 by default) connect at
// once and report every second for D seconds (60 by default) through the whole
// stack. Prints report-to-reply latency, unanswered reports, points seen on the
// broker, error lines of the driver and its peak RSS. Run by hand:
//   terminal_load_run [vehicles] [seconds]
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "jt808_sim/fleet.h"
#include "mqtt_subscriber.h"
#include "stack.h"

namespace {

std::string ProcStatus(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const int vehicles = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? std::stoi(argv[2]) : 60;
  terminal_it::Stack stack(terminal_it::FleetJson(vehicles), "4");

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> points{0};
  test_support::MqttSubscriber sub(stack.broker.uri(), "data/#");
  std::thread counter([&] {
    while (!done.load()) {
      if (sub.Next(std::chrono::milliseconds(200))) points.fetch_add(1);
    }
  });

  jt808_sim::FleetOptions o;
  o.port = stack.port;
  o.duration = std::chrono::seconds(seconds);
  o.reportInterval = std::chrono::seconds(1);
  o.heartbeatInterval = std::chrono::seconds(30);
  o.replyTimeout = std::chrono::seconds(10);
  o.activeSafetyEvery = 10;
  o.logout = false;
  for (int i = 1; i <= vehicles; ++i) {
    jt808_sim::Identity id;
    id.phone = terminal_it::Phone(i);
    id.plate = terminal_it::Plate(i);
    id.terminalId = fmt::format("T{:06d}", i);
    o.vehicles.push_back(std::move(id));
  }
  const auto started = std::chrono::steady_clock::now();
  auto stats = jt808_sim::RunFleet(o);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string hwm = ProcStatus(stack.driver->pid(), "VmHWM");
  const std::string rss = ProcStatus(stack.driver->pid(), "VmRSS");

  // Every answered report was published before its reply; the online points too.
  const std::uint64_t expected = stats.reportsAnswered + stats.authenticated;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (points.load() < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  done = true;
  counter.join();

  // Error lines while the fleet was connected (closing connections logs by design).
  std::ifstream log(stack.log_path);
  std::string line;
  std::uint64_t errors = 0;
  std::string firstError;
  while (std::getline(log, line)) {
    if (line.find("\"level\":\"ERROR\"") == std::string::npos) continue;
    if (line.find("连接断开") != std::string::npos || line.find("尚未注册或鉴权") != std::string::npos ||
        line.find("删除sessionID") != std::string::npos) {
      continue;
    }
    if (errors++ == 0) firstError = line;
  }
  std::printf(
      "vehicles=%d seconds=%d elapsed=%.1fs connected=%llu authenticated=%llu failures=%llu\n"
      "reports sent=%llu answered=%llu unanswered=%llu\n"
      "points on the broker=%llu (expected at least %llu)\n"
      "latency ms p50=%.3f p99=%.3f max=%.3f\n"
      "driver VmHWM=%s VmRSS=%s error lines=%llu %s\n",
      vehicles, seconds, elapsed, (unsigned long long)stats.connected,
      (unsigned long long)stats.authenticated, (unsigned long long)stats.failures,
      (unsigned long long)stats.reportsSent, (unsigned long long)stats.reportsAnswered,
      (unsigned long long)stats.Unanswered(), (unsigned long long)points.load(), (unsigned long long)expected,
      stats.LatencyQuantile(0.5), stats.LatencyQuantile(0.99), stats.LatencyQuantile(1.0), hwm.c_str(),
      rss.c_str(), (unsigned long long)errors, firstError.c_str());
  const bool ok = stats.failures == 0 && stats.Unanswered() == 0 && points.load() >= expected && errors == 0;
  return ok ? 0 : 1;
}
