/*
 * Runs a one-broker Kafka mock inside the test process. The mock lives on a librdkafka producer
 * handle, so the constructor creates that handle first and the destructor releases it last. Topics
 * are created before the constructor returns, and clients then connect through the bootstrap
 * string or the port cut out of it.
 */
#include "kafka_mock.h"

#include <stdexcept>

namespace test_support {

namespace {
constexpr std::int32_t kBroker = 1;
}  // namespace

KafkaMockCluster::KafkaMockCluster(const std::vector<Topic>& topics) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (rk_ == nullptr) {
    // rd_kafka_new takes over conf only when it succeeds, so here it still has to be freed.
    rd_kafka_conf_destroy(conf);
    throw std::runtime_error(std::string("mock cluster: rd_kafka_new failed: ") + err);
  }
  cluster_ = rd_kafka_mock_cluster_new(rk_, 1);
  if (cluster_ == nullptr) {
    rd_kafka_destroy(rk_);
    throw std::runtime_error("mock cluster: rd_kafka_mock_cluster_new failed");
  }
  for (const auto& t : topics) {
    const rd_kafka_resp_err_t e = rd_kafka_mock_topic_create(cluster_, t.name.c_str(), t.partitions, 1);
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      // The destructor does not run when a constructor throws, so both handles are released here.
      rd_kafka_mock_cluster_destroy(cluster_);
      rd_kafka_destroy(rk_);
      throw std::runtime_error("mock cluster: cannot create topic " + t.name + ": " + rd_kafka_err2str(e));
    }
  }
}

KafkaMockCluster::~KafkaMockCluster() {
  rd_kafka_mock_cluster_destroy(cluster_);
  rd_kafka_destroy(rk_);
}

std::string KafkaMockCluster::bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

std::uint16_t KafkaMockCluster::port() const {
  const std::string b = bootstraps();
  return static_cast<std::uint16_t>(std::stoi(b.substr(b.rfind(':') + 1)));
}

void KafkaMockCluster::SetBrokerDown(bool down) {
  if (down) {
    rd_kafka_mock_broker_set_down(cluster_, kBroker);
  } else {
    rd_kafka_mock_broker_set_up(cluster_, kBroker);
  }
}

}  // namespace test_support
