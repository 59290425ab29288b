#include <gtest/gtest.h>

#include "mq/kafka_client.h"
#include "mq/rabbit_client.h"
#include "rabbit_tls.h"

namespace mq {
namespace {

// Nothing listens on port 1 of 127.0.0.1: a start fails there at once.
constexpr int kClosedPort = 1;

// A build whose librabbitmq has no TLS (the Windows one) refuses AMQPS at
// start with a reason, rather than dialling in the clear or crashing.
TEST(BrokerTLS, RabbitTLSWithoutSupportInTheBuildFailsAtStart) {
  RabbitMQConfig config;
  config.Host = "127.0.0.1";
  config.Port = kClosedPort;
  config.Password = "the-s3cret";
  config.TLS.Enable = true;
  auto r = NewRabbitClient(config);
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().text();
  RecordProperty("error", text);
  EXPECT_EQ(text.rfind("创建AMQP客户端错误: dial amqps://admin:xxxxx@127.0.0.1:1/: ", 0), 0u) << text;
  if (!detail::RabbitTLSAvailable()) {
    EXPECT_NE(text.find("mq.rabbit.tls.enable: TLS is not available in this build"), std::string::npos)
        << text;
  }
  EXPECT_EQ(text.find("the-s3cret"), std::string::npos) << text;
}

// The same for Kafka: a librdkafka without TLS refuses the protocol, and the
// error names the setting.
TEST(BrokerTLS, KafkaProtocolRefusedByTheClientNamesTheSetting) {
  KafkaConfig config;
  config.Brokers = {"127.0.0.1:1"};
  config.SecurityProtocol = "ssl";
  auto r = NewKafkaClient(config);
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().text();
  RecordProperty("error", text);
  EXPECT_EQ(text.rfind("创建kafka客户端错误:", 0), 0u) << text;
  if (text.find("not available at build time") != std::string::npos) {
    EXPECT_NE(text.find("mq.kafka.securityProtocol: "), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace mq
