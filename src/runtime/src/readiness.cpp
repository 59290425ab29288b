/*
 * Keeps the process-wide readiness flags and renders them as JSON. Other code reports changes
 * through the setters, which update the shared atomics and pass the same change to the metrics;
 * CurrentReadiness copies the atomics into a plain value that ReadinessJson turns into text. The
 * atomics are read one by one, so a copy taken during a change can mix old and new values.
 */
#include "runtime/readiness.h"

#include <atomic>
#include <bit>
#include <cstdint>

#include "common/json_writer.h"
#include "metrics/metrics.h"

namespace runtime {
namespace {

struct State {
  std::atomic<bool> configured{false};
  std::atomic<bool> broker{false};
  std::atomic<std::uint32_t> streams{0};  // bit i: stream i is open
};

State& S() {
  static State* s = new State();  // never destroyed: stream workers may end after main
  return *s;
}

}  // namespace

Readiness CurrentReadiness() {
  Readiness r;
  r.configured = S().configured.load();
  r.brokerConnected = S().broker.load();
  r.streamsOpen = std::popcount(S().streams.load());
  r.streamsWanted = metrics::kPlatformStreams;
  return r;
}

std::string ReadinessJson(const Readiness& r) {
  common::JsonWriter w;
  w.BeginObject();
  w.Key("ready").Bool(r.Ready());
  w.Key("missing").BeginArray();
  if (!r.configured) w.String("configuration");
  if (!r.brokerConnected) w.String("broker");
  if (r.streamsOpen < r.streamsWanted) w.String("platform");
  w.EndArray();
  w.Key("configuration").Bool(r.configured);
  w.Key("broker").Bool(r.brokerConnected);
  w.Key("platformStreams").Int(r.streamsOpen);
  w.Key("platformStreamsWanted").Int(r.streamsWanted);
  w.EndObject();
  return w.str();
}

void MarkConfigured() {
  S().configured.store(true);
  metrics::ConfigurationReceived(true);
}

void SetBrokerConnected(bool connected) {
  S().broker.store(connected);
  metrics::BrokerConnected(connected);
}

void SetPlatformStreamOpen(int index, bool open) {
  if (index < 0 || index >= metrics::kPlatformStreams) return;
  const std::uint32_t bit = 1u << index;
  // fetch_or and fetch_and return the value before the change, so the bit is applied again to get
  // the new one. With streams 0 open (binary 001), opening stream 2 returns 001, now becomes 101
  // and the count is 2. Repeating a call leaves the count unchanged.
  const std::uint32_t now = open ? S().streams.fetch_or(bit) | bit : S().streams.fetch_and(~bit) & ~bit;
  metrics::PlatformStream(index, open);
  metrics::PlatformStreamsOpen(std::popcount(now));
}

void ResetReadiness() {
  S().configured.store(false);
  S().broker.store(false);
  S().streams.store(0);
  metrics::ConfigurationReceived(false);
  metrics::BrokerConnected(false);
  metrics::PlatformStreamsOpen(0);
}

}  // namespace runtime
