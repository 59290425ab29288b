#pragma once

#include <chrono>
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
// kQueueKey), else from `config.Exchange` / `config.Queue`. A lost connection
// is dialled again (after 1 s, then up to every 5 s); observers are told Lost
// and Connect, and subscribe again. With `config.Confirm` a publish succeeds
// only once the broker confirmed it. Every publish ends within
// `publish_timeout` (or its call context's earlier deadline).
common::Result<std::pair<std::unique_ptr<MQ>, std::function<void()>>> NewRabbitClient(
    const RabbitMQConfig& config, std::chrono::milliseconds publish_timeout = std::chrono::seconds(60));

}  // namespace mq
