#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "mqtt_connection.h"

namespace asio {
class io_context;
}

namespace mq::detail {

// A thread inside a PublishBatchScope: the MQTT connections it published on
// during the current turn, and the QoS 0 publishes waiting for that write.
struct LoopThread {
  explicit LoopThread(asio::io_context& loop_io) : io(loop_io) {}

  // The calling thread's, or null outside a scope.
  static LoopThread* Current();

  // Notes that `token`'s connection has bytes gathered for this thread's turn
  // (with `publish`, when not null, waiting for them) and asks once per turn
  // for the end of it.
  void Owe(const std::shared_ptr<mqtt::TurnToken>& token, mqtt::DeferredPublish* publish);
  // Writes what every connection gathered and completes the waiting publishes.
  void EndTurn();

  struct Owed {
    std::shared_ptr<mqtt::TurnToken> token;
    std::vector<mqtt::DeferredPublish> publishes;
  };

  asio::io_context& io;
  std::weak_ptr<LoopThread> self;
  bool posted = false;
  std::vector<Owed> owed;
  // Kept between turns so that a turn allocates nothing.
  std::vector<Owed> spare;
  std::vector<std::pair<PublishDone, common::Status>> finished;
};

}  // namespace mq::detail
