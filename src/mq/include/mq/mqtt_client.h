#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "common/result.h"
#include "mq/config.h"
#include "mq/mq.h"

namespace mq {

// Connects to the MQTT broker of `config` and returns the connector with the
// function that disconnects it. The first connection is not retried: its
// failure is returned. Later losses are retried with a growing back-off.
// Every publish ends within `publish_timeout` (or its call context's earlier
// deadline): with the broker's outcome, else with a time-out failure. With
// `config.Qos` 1 or 2 a publish succeeds only once the broker acknowledged it.
common::Result<std::pair<std::unique_ptr<MQ>, std::function<void()>>> NewMQTTClient(
    const MQTTConfig& config, std::chrono::milliseconds publish_timeout = std::chrono::seconds(60));

}  // namespace mq
