#pragma once

#include "common/context.h"

namespace mq {

// Call-context key of the exchange a RabbitMQ publish or subscription uses (a std::string).
inline constexpr common::ContextKey kExchangeKey{"exchange"};
// Call-context key of the queue a RabbitMQ subscription declares and reads (a std::string).
inline constexpr common::ContextKey kQueueKey{"queue"};

// MQTT only; the RabbitMQ and Kafka connectors ignore the two keys below.
//
// Call-context key (a bool): a Publish or PublishAsync whose context holds
// true is sent with the retain flag, so the broker keeps it for later
// subscribers; an empty payload with it removes what the broker kept.
inline constexpr common::ContextKey kRetainKey{"retain"};
// Call-context key (an int, 0 to 2): the QoS of this one publish instead of
// the configured "mq.mqtt.qos", or of the subscription a Consume makes
// (QoS 0 without it). A value outside 0..2 is taken as the nearest of them.
inline constexpr common::ContextKey kQosKey{"qos"};

}  // namespace mq
