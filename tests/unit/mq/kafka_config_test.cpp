#include <gtest/gtest.h>

#include "mq/kafka_client.h"

namespace mq {
namespace {

TEST(KafkaConfig, ParseVersion) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"", true, "0.10.2.0"},  // the default protocol version
      {"2.8.0", true, "2.8.0"},
      {"0.11.0.2", true, "0.11.0.2"},
      {"2.8", false, "invalid version `2.8`"},
      {"0.11.0", false, "invalid version `0.11.0`"},
      {"v2.8.0", false, "invalid version `v2.8.0`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseKafkaVersion(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().text(), c.want);
  }
}

TEST(KafkaConfig, BalancerMapsOntoPartitioner) {
  struct Case {
    std::string balancer;
    std::string want;
  };
  const Case cases[] = {
      {"", "fnv1a_random"},
      {"Hash", "fnv1a_random"},
      {"hash", "fnv1a_random"},  // matched exactly: lower case is not recognised
      {"CRC32Balancer", "consistent_random"},
      {"ReferenceHash", "murmur2_random"},
      {"Murmur2Balancer", "round_robin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.balancer);
    EXPECT_EQ(KafkaPartitioner(c.balancer), c.want);
  }
}

}  // namespace
}  // namespace mq
