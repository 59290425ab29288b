#pragma once

#include "common/context.h"

namespace mq {

// Call-context key of the exchange a RabbitMQ publish or subscription uses (a std::string).
inline constexpr common::ContextKey kExchangeKey{"exchange"};
// Call-context key of the queue a RabbitMQ subscription declares and reads (a std::string).
inline constexpr common::ContextKey kQueueKey{"queue"};
// Call-context key of the MQTT retain flag of a Publish/PublishAsync (a bool).
inline constexpr common::ContextKey kRetainKey{"retain"};
// Call-context key of the MQTT QoS (an int, 0 to 2) of one Publish/PublishAsync or Consume.
inline constexpr common::ContextKey kQosKey{"qos"};

}  // namespace mq
