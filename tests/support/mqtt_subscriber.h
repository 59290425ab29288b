#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace mqtt {
class async_client;
}

namespace test_support {

// One message seen by MqttSubscriber.
struct MqttMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

// A plain MQTT client subscribed to one filter, for asserting what a broker delivers.
class MqttSubscriber final {
 public:
  // Connects to `uri` and subscribes to `filter` with QoS 0; throws on failure.
  MqttSubscriber(const std::string& uri, const std::string& filter, const std::string& username = {},
                 const std::string& password = {});
  ~MqttSubscriber();

  // The next message, or nullopt when none arrives within `timeout`.
  std::optional<MqttMessage> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::unique_ptr<mqtt::async_client> client_;
};

}  // namespace test_support
