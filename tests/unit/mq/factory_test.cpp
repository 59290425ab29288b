#include "mq/factory.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

// A port on 127.0.0.1 where nothing listens: connectors fail fast there, which
// tells which connector a type selected without needing a broker.
constexpr int kClosedPort = 1;

Config ClosedConfig(std::string type) {
  Config c;
  c.Type = std::move(type);
  c.MQTT.Host = "127.0.0.1";
  c.MQTT.Port = kClosedPort;
  c.MQTT.ConnectTimeout = 2;
  c.Rabbit.Host = "127.0.0.1";
  c.Rabbit.Port = kClosedPort;
  c.Kafka.Brokers.clear();
  return c;
}

TEST(NewMQ, SelectsConnectorByTypeInAnyCase) {
  struct Case {
    const char* type;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"MQTT", "MQTT error"},
      {"Mqtt", "MQTT error"},
      {"mqtt", "MQTT error"},
      {"rabbit", "创建AMQP客户端错误: "},
      {"RABBIT", "创建AMQP客户端错误: "},
      {"kafka", "kafka地址为空"},
      {"Kafka", "kafka地址为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto r = NewMQ(ClosedConfig(c.type));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().rfind(c.want_prefix, 0), 0u) << r.error().text();
  }
}

TEST(NewMQ, UnknownTypeFails) {
  for (const char* type : {"", "amqp", "mqtt ", "rabbitmq"}) {
    SCOPED_TRACE(type);
    auto r = NewMQ(ClosedConfig(type));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "未知mq类型");
  }
}

}  // namespace
}  // namespace mq
