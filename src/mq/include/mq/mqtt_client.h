#pragma once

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
common::Result<std::pair<std::unique_ptr<MQ>, std::function<void()>>> NewMQTTClient(const MQTTConfig& config);

}  // namespace mq
