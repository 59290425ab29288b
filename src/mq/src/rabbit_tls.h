#pragma once

#include <amqp.h>

#include <memory>
#include <string>

#include "common/result.h"
#include "common/tls_config.h"

namespace mq::detail {

// Whether this build's librabbitmq speaks TLS (the Windows build's does not).
bool RabbitTLSAvailable();

// The TLS side of one dial to a RabbitMQ broker: puts a TLS socket on the
// connection, with the broker's certificate checked against the CA file (or
// the system's trust store) and against `serverName` (or the dialled host,
// name or IP address), and tells why a handshake failed. Only file names and
// OpenSSL's reasons reach its texts, never a file's contents.
class RabbitTLSDial final {
 public:
  RabbitTLSDial(const common::TLSConfig& tls, const std::string& host);
  ~RabbitTLSDial();
  RabbitTLSDial(const RabbitTLSDial&) = delete;
  RabbitTLSDial& operator=(const RabbitTLSDial&) = delete;

  // Attaches the TLS socket to `conn` (which owns it). Fails with a text
  // naming the setting when a file cannot be used, or when this build has no TLS.
  common::Result<amqp_socket_t*> Attach(amqp_connection_state_t conn);
  // Called once the socket was opened (or failed to): the handshake is over.
  void HandshakeDone();
  // Why opening the socket or logging in failed with librabbitmq's `status`,
  // in words: the certificate check that failed, or the TLS alert received.
  std::string Explain(int status) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mq::detail
