/*
 * Connects a Paho MQTT client, subscribes it to one filter and hands out messages one at a time
 * from the client's queue. Connect and subscribe are both waited for, so the subscription is in
 * place when the constructor returns.
 */
#include "mqtt_subscriber.h"

#include <fmt/format.h>
#include <mqtt/async_client.h>
#include <unistd.h>

#include <atomic>

namespace test_support {

MqttSubscriber::MqttSubscriber(const std::string& uri, const std::string& filter, const std::string& username,
                               const std::string& password) {
  // Brokers drop the older of two connections with the same client id, so the process id and this
  // shared counter keep ids distinct.
  static std::atomic<int> seq{0};
  client_ = std::make_unique<mqtt::async_client>(uri, fmt::format("test-sub-{}-{}", getpid(), seq++));
  // Started before subscribing, so that a retained message sent at once is queued.
  client_->start_consuming();
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  if (!username.empty()) {
    opts.set_user_name(username);
    opts.set_password(password);
  }
  client_->connect(opts)->wait();
  client_->subscribe(filter, 0)->wait();
}

MqttSubscriber::~MqttSubscriber() {
  try {
    client_->stop_consuming();
    if (client_->is_connected()) client_->disconnect()->wait();
  } catch (const std::exception&) {
  }
}

std::optional<MqttMessage> MqttSubscriber::Next(std::chrono::milliseconds timeout) {
  mqtt::const_message_ptr msg;
  if (!client_->try_consume_message_for(&msg, timeout) || !msg) return std::nullopt;
  return MqttMessage{msg->get_topic(), msg->to_string(), msg->get_qos(), msg->is_retained()};
}

}  // namespace test_support
