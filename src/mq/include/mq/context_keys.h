#pragma once

#include "common/context.h"

namespace mq {

// Call-context key of the exchange a RabbitMQ publish or subscription uses (a std::string).
inline constexpr common::ContextKey kExchangeKey{"exchange"};
// Call-context key of the queue a RabbitMQ subscription declares and reads (a std::string).
inline constexpr common::ContextKey kQueueKey{"queue"};

}  // namespace mq
