#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/tls_config.h"

namespace mq {

// The message the broker publishes for a client whose connection ends
// without a DISCONNECT (a crash, a cut link, a missed keep-alive); a clean
// close does not publish it.
struct MQTTWill {
  std::vector<std::string> Topic;  // segments, joined with "/"
  std::string Payload;
  bool Retain = true;
  int Qos = 1;
};

// The "mq.mqtt" section.
struct MQTTConfig {
  std::string Host = "127.0.0.1";
  int Port = 1883;
  std::string Username = "admin";
  std::string Password;
  std::uint32_t KeepAlive = 60;       // seconds
  std::uint32_t ConnectTimeout = 20;  // seconds
  std::uint32_t ProtocolVersion = 4;
  // 0: a publish is done once written to the socket; 1 (or 2): once the broker acknowledged it.
  int Qos = 0;
  // Milliseconds a publish made on a terminal I/O thread may wait for others
  // to share its write to the broker (0: never waits).
  std::uint32_t GatherWindow = 10;
  common::TLSConfig TLS;  // "mq.mqtt.tls": MQTT over TLS (usually port 8883)
  // Set by code before NewMQ, not read from the configuration: sent in every
  // CONNECT, the first and each reconnect.
  std::optional<MQTTWill> Will;

  // The broker address "tcp://host:port" ("ssl://host:port" with TLS).
  std::string DNS() const;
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
  // Publisher confirms: a publish is done only once the broker acknowledged it.
  bool Confirm = false;
  common::TLSConfig TLS;  // "mq.rabbit.tls": AMQPS (usually port 5671)

  // The broker address "amqp://user:password@host:port/vhost". It holds the
  // password: never log it, show MaskedDNS() instead.
  std::string DNS() const;
  // DNS() with the password replaced by "xxxxx".
  std::string MaskedDNS() const;
};

// The "mq.kafka" section.
struct KafkaConfig {
  std::vector<std::string> Brokers{"127.0.0.1:9092"};
  std::string Version;
  std::string GroupID;
  std::string ClientID;
  int MaxOpenRequests = 0;
  std::string Balancer;
  std::optional<std::int32_t> Partition;  // absent: the partitioner chooses
  std::optional<bool> AutoCommit;         // absent: the client's default
  // Acknowledgements a produce waits for: -1 every in-sync replica, 1 the
  // leader, 0 none (a publish is done once sent).
  int Acks = -1;
  // "plaintext", "ssl", "sasl_plaintext" or "sasl_ssl" (as librdkafka names them).
  std::string SecurityProtocol = "plaintext";
  // SASL: "PLAIN", "SCRAM-SHA-256" or "SCRAM-SHA-512", with its user and password.
  struct {
    std::string Mechanism = "PLAIN";
    std::string Username;
    std::string Password;
  } SASL;
  // "mq.kafka.tls": CA, client certificate and verification for the ssl
  // protocols (Enable is not read: the protocol says whether TLS is on).
  common::TLSConfig TLS;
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
