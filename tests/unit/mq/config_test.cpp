#include "mq/config.h"

#include <gtest/gtest.h>

namespace mq {
namespace {

TEST(Config, MQTTAddress) {
  MQTTConfig c;
  c.Host = "broker.local";
  c.Port = 1884;
  EXPECT_EQ(c.DNS(), "tcp://broker.local:1884");
}

TEST(Config, RabbitAddress) {
  RabbitMQConfig c;
  c.Username = "admin";
  c.Password = "s3cret";
  c.Host = "mq.local";
  c.Port = 5672;
  EXPECT_EQ(c.DNS(), "amqp://admin:s3cret@mq.local:5672/");
  EXPECT_EQ(c.MaskedDNS(), "amqp://admin:xxxxx@mq.local:5672/");
  c.VHost = "prod";
  EXPECT_EQ(c.DNS(), "amqp://admin:s3cret@mq.local:5672/prod");
  EXPECT_EQ(c.MaskedDNS().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace mq
