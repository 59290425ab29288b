#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace test_support {

// One delivery seen by RabbitConsumer.
struct RabbitDelivery {
  std::string exchange;
  std::string routing_key;
  std::string body;
  std::string content_type;
  int delivery_mode = 0;
};

// A plain AMQP client: declares the topic exchange `exchange` (durable), binds a
// private queue to it with `binding_key` and consumes it. Throws on failure.
class RabbitConsumer final {
 public:
  RabbitConsumer(std::uint16_t port, const std::string& exchange, const std::string& binding_key = "#");
  ~RabbitConsumer();
  RabbitConsumer(const RabbitConsumer&) = delete;
  RabbitConsumer& operator=(const RabbitConsumer&) = delete;

  // The next delivery, or nullopt when none arrives within `timeout`.
  std::optional<RabbitDelivery> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Publishes `body` to `exchange` with `routing_key` (for feeding subscriptions).
  void Publish(const std::string& exchange, const std::string& routing_key, const std::string& body);

 private:
  void* conn_;
  bool publish_channel_open_ = false;
};

}  // namespace test_support
