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
  explicit LoopThread(asio::io_context& loop_io) : io(loop_io) {}

  // The calling thread's, or null outside a scope.
  static LoopThread* Current();

  // Notes that `token`'s connection has bytes gathered on this thread (with
  // `publish`, when not null, waiting for them) that are to be written by `at`.
  void Owe(const std::shared_ptr<mqtt::TurnToken>& token, mqtt::DeferredPublish* publish,
           std::chrono::steady_clock::time_point at);
  // Writes what every connection gathered and completes the waiting publishes.
  void EndTurn();

  struct Owed {
    std::shared_ptr<mqtt::TurnToken> token;
    std::vector<mqtt::DeferredPublish> publishes;
  };

  asio::io_context& io;
  std::weak_ptr<LoopThread> self;
  asio::steady_timer timer{io};
  bool armed = false;
  std::chrono::steady_clock::time_point armed_at{};
  std::vector<Owed> owed;
  // Kept between turns so that a turn allocates nothing.
  std::vector<Owed> spare;
  std::vector<std::pair<PublishDone, common::Status>> finished;
};

}  // namespace mq::detail
