#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/encoding.h"
#include "common/result.h"

namespace mq {

class MQ;

// Told when the broker connection is made or lost.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual common::Status Connect(MQ& mq) = 0;
  virtual common::Status Lost(MQ& mq) = 0;
};

// Receives one message: its full topic, the topic split into segments, the payload.
// Handlers run on the connector's own thread, one message at a time; a handler
// must not block (no blocking Publish, no network round trip): with MQTT nothing
// is read, acknowledged or pinged while it runs, and a QoS 1/2 message is
// acknowledged once its handler returns. Hand longer work to another executor.
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& segments,
                                   const common::Bytes& payload)>;

// Completion of an asynchronous publish; called exactly once, on a connector
// thread. It must not block: post the result to the caller's own executor.
using PublishDone = std::function<void(common::Status)>;

// One publish and subscribe contract over MQTT, RabbitMQ and Kafka. A topic is a
// list of segments that each connector maps onto its broker's addressing.
class MQ {
 public:
  virtual ~MQ() = default;
  // Registers an observer of connection made / lost, told in registration order.
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  virtual common::Status Consume(const common::Context& ctx, const std::vector<std::string>& topic_params,
                                 int split_n, Handler handler) = 0;
  // Blocking publish: waits for the connector's outcome.
  virtual common::Status Publish(const common::Context& ctx, const std::vector<std::string>& topic_params,
                                 common::ByteView payload) = 0;
  // Non-blocking publish: returns at once, `done` reports the outcome.
  virtual void PublishAsync(const common::Context& ctx, std::vector<std::string> topic_params,
                            std::string payload, PublishDone done) = 0;
  virtual common::Status UnSubscription(const common::Context& ctx,
                                        const std::vector<std::string>& topic_params) = 0;
};

}  // namespace mq
