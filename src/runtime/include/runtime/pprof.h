#pragma once

#include <memory>
#include <string>

#include "runtime/config.h"

namespace runtime {

// The optional diagnostics endpoint: an HTTP server whose pages under
// "/debug/pprof/" show the process's threads, memory, open descriptors,
// uptime and build version, and whose "/ready", "/health", "/metrics",
// "/sessions" and "/live" serve the operator (see operations.h).
class PprofServer final {
 public:
  // Host and port joined with ":"; a host holding ":" (an IPv6 literal) is
  // put in brackets first: "[::1]:6060".
  static std::string Address(const std::string& host, const std::string& port);

  // Logs "pprof启动: 地址=..." and serves in the background. When it cannot
  // listen it logs "pprof启动: 地址=.... <error>" and returns a server that
  // serves nothing; the driver runs on without it.
  static std::unique_ptr<PprofServer> Start(const PprofConfig& cfg);

  // Stops serving and waits for the serving thread.
  ~PprofServer();

  // The port being served (the chosen one when the configured port is 0), or
  // 0 when the endpoint could not listen.
  int port() const noexcept { return port_; }

  class Impl;

 private:
  PprofServer();
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace runtime
