#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace mq {

// The "mq.mqtt" section.
struct MQTTConfig {
  std::string Host = "127.0.0.1";
  int Port = 1883;
  std::string Username = "admin";
  std::string Password;
  std::uint32_t KeepAlive = 60;       // seconds
  std::uint32_t ConnectTimeout = 20;  // seconds
  std::uint32_t ProtocolVersion = 4;
};

// The "mq.rabbit" section.
struct RabbitMQConfig {
  std::string Host = "127.0.0.1";
  int Port = 5672;
  std::string Username = "admin";
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
};

// The "mq.kafka" section.
struct KafkaConfig {
  std::vector<std::string> Brokers{"127.0.0.1:9092"};
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int MaxOpenRequests = 0;
  std::string Balancer;
  std::int32_t Partition = 0;
  bool AutoCommit = false;
};

// The "mq" section: which connector, the publish deadline and each connector's settings.
struct Config {
  std::string Type = "mqtt";
  std::chrono::milliseconds Timeout{60'000};
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
};

}  // namespace mq
