#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "child_process.h"

namespace test_support {

// A private rabbitmq-server node (own node name, ports, data and log dirs under
// a temp dir, own epmd) on 127.0.0.1, stopped on destruction. Starting takes
// several seconds: share one per test binary (e.g. in a GoogleTest Environment).
class RabbitMq final {
 public:
  // Starts the node and waits until AMQP connections are accepted; throws after 120 s.
  // `extra_config` is appended to the node's rabbitmq.conf (e.g. a TLS listener).
  explicit RabbitMq(const std::string& extra_config = {});
  ~RabbitMq();

  std::uint16_t port() const { return port_; }
  // Login of the node: "guest" / "guest".
  static std::string username() { return "guest"; }
  static std::string password() { return "guest"; }
  // How long the node took to accept connections.
  std::chrono::milliseconds start_time() const { return start_time_; }
  // Kills the node with SIGKILL (no clean shutdown).
  void Kill();
  // Starts the killed node again on the same ports and data; throws after 120 s.
  void Start();
  // Runs "rabbitmqctl <args>" against this node and returns its output.
  std::string Ctl(const std::string& args) const;

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::uint16_t dist_port_;
  std::uint16_t epmd_port_;
  std::string node_;
  std::unique_ptr<Process> epmd_;
  std::unique_ptr<Process> server_;
  std::chrono::milliseconds start_time_{0};
};

}  // namespace test_support
