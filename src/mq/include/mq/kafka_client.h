#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/result.h"
#include "mq/config.h"
#include "mq/mq.h"

namespace mq {

// Connects to the Kafka brokers of `config` and returns the connector with the
// function that closes it. The first topic segment is the Kafka topic, the rest
// (joined with "/") the message key. A publish succeeds once the brokers
// acknowledged it as `config.Acks` asks, and fails once `publish_timeout` (or
// its call context's earlier deadline) has passed without that.
common::Result<std::pair<std::unique_ptr<MQ>, std::function<void()>>> NewKafkaClient(
    const KafkaConfig& config, std::chrono::milliseconds publish_timeout = std::chrono::seconds(60));

// Checks a Kafka protocol version text ("2.8.0", "0.10.2.0"); empty means "0.10.2.0".
common::Result<std::string> ParseKafkaVersion(const std::string& version);

// The librdkafka partitioner for a `Balancer` value (matched exactly):
// "CRC32Balancer" -> "consistent_random", "ReferenceHash" -> "murmur2_random",
// "Murmur2Balancer" -> round robin (the connector's own), anything else -> "fnv1a_random".
std::string KafkaPartitioner(const std::string& balancer);

}  // namespace mq
