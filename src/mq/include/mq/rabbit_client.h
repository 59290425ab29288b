#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "common/result.h"
#include "mq/config.h"
#include "mq/mq.h"

namespace mq {

// Connects to the RabbitMQ broker of `config` (heartbeat 10 s) and returns the
// connector with the function that closes the connection. The exchange (and
// for subscriptions the queue) comes from the call context (kExchangeKey,
// kQueueKey), else from `config.Exchange` / `config.Queue`.
common::Result<std::pair<std::unique_ptr<MQ>, std::function<void()>>> NewRabbitClient(
    const RabbitMQConfig& config);

}  // namespace mq
