#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "child_process.h"

namespace test_support {

// A private mosquitto broker on 127.0.0.1 and a free port, stopped on destruction.
class Mosquitto final {
 public:
  struct Options {
    // When set, anonymous clients are refused and only this login is accepted.
    std::string username;
    std::string password;
  };

  // Starts the broker and waits until it accepts connections; throws when it does not within 10 s.
  Mosquitto();
  explicit Mosquitto(Options options);
  ~Mosquitto();

  std::uint16_t port() const { return port_; }
  // "tcp://127.0.0.1:<port>".
  std::string uri() const;
  // Stops the broker (clients lose their connection) and starts it again on the same port.
  void Restart();
  // Stops the broker; Start() brings it back on the same port.
  void Stop();
  void Start();
  // Kills the broker with SIGKILL (no clean shutdown); Start() brings it back on the same port.
  void Kill();
  // The broker's own log so far (connections, with client id, protocol and keep-alive).
  std::string Log() const;

 private:
  Options options_;
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<Process> process_;
};

}  // namespace test_support
