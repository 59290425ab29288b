#include "mq/factory.h"

#include <algorithm>
#include <cctype>

#include "mq/kafka_client.h"
#include "mq/mqtt_client.h"
#include "mq/rabbit_client.h"

namespace mq {

common::Result<std::pair<std::unique_ptr<mq::MQ>, std::function<void()>>> NewMQ(const mq::Config& config) {
  std::string type = config.Type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
  if (type == "MQTT") return NewMQTTClient(config.MQTT, config.Timeout);
  if (type == "RABBIT") return NewRabbitClient(config.Rabbit, config.Timeout);
  if (type == "KAFKA") return NewKafkaClient(config.Kafka, config.Timeout);
  return common::Fail("未知mq类型");
}

}  // namespace mq
