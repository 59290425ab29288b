#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "fake_platform/fake_platform.h"

namespace fake_platform {

// Reads the whole file at `path` into `out`; false when it cannot be opened.
bool ReadFile(const std::string& path, std::string& out);
// The health state named by `s` ("serving", "not_serving", "unknown",
// "service_unknown", "unresponsive"); false for any other text.
bool ParseHealth(const std::string& s, Health& h);

// Receives one JSON line.
using LineSink = std::function<void(const std::string&)>;

// The line commands of the fake platform, read from standard input or from
// its control port.
class Control final {
 public:
  Control(FakePlatform& platform, std::chrono::milliseconds resultWait)
      : platform_(platform), resultWait_(resultWait) {}

  // Usage text of the commands.
  static const char* Commands();

  // Handles one line. With `awaitResult` a run request's result envelope is
  // waited for and passed to `reply` as {"type":"result",...}; without it
  // only {"type":"sent",...} is. Returns false for "quit".
  bool Handle(const std::string& line, const LineSink& reply, bool awaitResult);

  // The run command body of `name` with `params` (JSON text, empty for none).
  static common::Result<std::string> CommandBody(const std::string& name, const std::string& params);

 private:
  FakePlatform& platform_;
  std::chrono::milliseconds resultWait_;
  std::atomic<std::uint64_t> nextSerial_{1};  // connections of the control port call Handle at once
};

// Serves Control on a TCP port: each connection sends lines and, after it
// shuts down its sending side, gets every answer line and the close.
class ControlServer final {
 public:
  // Listens on host:port (0: any free port).
  static common::Result<std::unique_ptr<ControlServer>> Start(Control& control, const std::string& host,
                                                              int port);
  ~ControlServer();
  int port() const;
  void Stop();

  class Impl;

 private:
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends one command line to a control port and returns the lines answered.
common::Result<std::vector<std::string>> SendControlLine(const std::string& host, int port,
                                                         const std::string& line,
                                                         std::chrono::milliseconds timeout);

}  // namespace fake_platform
