#pragma once

#include <librdkafka/rdkafka.h>

#include <cstdint>
#include <string>
#include <vector>
// After rdkafka.h, which it needs.
#include <librdkafka/rdkafka_mock.h>

namespace test_support {

// librdkafka's in-process mock cluster with one plaintext broker on 127.0.0.1,
// destroyed with the object. It speaks neither TLS nor SASL (librdkafka 2.0.2's
// mock answers neither SaslHandshake nor a TLS handshake).
class KafkaMockCluster final {
 public:
  struct Topic {
    std::string name;
    int partitions = 1;
  };

  // Starts the cluster and creates `topics`; throws when librdkafka cannot.
  explicit KafkaMockCluster(const std::vector<Topic>& topics);
  ~KafkaMockCluster();
  KafkaMockCluster(const KafkaMockCluster&) = delete;
  KafkaMockCluster& operator=(const KafkaMockCluster&) = delete;

  // "127.0.0.1:<port>", for bootstrap.servers.
  std::string bootstraps() const;
  // The broker's port.
  std::uint16_t port() const;
  // Takes the broker down (its connections are closed, new ones refused) or brings it back.
  void SetBrokerDown(bool down);

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

}  // namespace test_support
