#pragma once

#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "mqtt_connection.h"

namespace mq::detail {

// A thread inside a PublishBatchScope: the MQTT connections whose gathered
// bytes it is to write, and the QoS 0 publishes waiting for that write.
struct LoopThread {
  explicit LoopThread(asio::io_context& io) : timer(io) {}

  // The calling thread's, or null outside a scope.
  static LoopThread* Current();

  // Notes that `token`'s connection has bytes gathered on this thread (with
  // `publish`, when not null, waiting for them) that are to be written by `at`.
  void Owe(const std::shared_ptr<mqtt::GatherToken>& token, mqtt::DeferredPublish* publish,
           std::chrono::steady_clock::time_point at);
  // Writes what every connection gathered and completes the waiting publishes.
  void WriteGathered();
  // Whether any connection has gathered bytes waiting.
  bool Owes() const;

  // One per connection published on; an entry without a token is free. The
  // entries and their vectors are kept, so that gathering allocates nothing.
  struct Owed {
    std::shared_ptr<mqtt::GatherToken> token;
    std::vector<mqtt::DeferredPublish> publishes;
  };

  std::weak_ptr<LoopThread> self;
  asio::steady_timer timer;
  bool armed = false;
  std::chrono::steady_clock::time_point armed_at{};
  std::vector<Owed> owed;
  std::vector<std::pair<PublishDone, common::Status>> finished, finishing;
};

}  // namespace mq::detail
