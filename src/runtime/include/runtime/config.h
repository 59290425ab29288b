#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "common/tls_config.h"
#include "logging/config.h"
#include "mq/config.h"

namespace runtime {

// Settings of the gRPC session with the platform's driver service.
struct DriverGrpcConfig {
  std::string Host = "127.0.0.1";
  int Port = 9224;
  struct {
    std::chrono::milliseconds RequestTime{10'000};
    int Retry = 3;
  } Health;
  std::chrono::milliseconds WaitTime{5'000};
  std::chrono::milliseconds Timeout{600'000};
  int Limit = 100;  // MiB, both directions
  // Record updates: over the driver's own HTTP/2 channel (false: through the
  // gRPC library, as every other call), and how that channel finds a dead
  // connection (a PING after PingInterval without a frame from the platform,
  // 0 never; no answer within PingTimeout ends the connection).
  struct {
    bool Http2 = true;
    std::chrono::milliseconds PingInterval{60'000};
    std::chrono::milliseconds PingTimeout{20'000};
  } Updates;
  // "driverGrpc.tls": every call to the platform over TLS (the streams, the
  // health checks and the record updates alike).
  common::TLSConfig TLS;
};

// The largest gRPC message in bytes for a limit in mebibytes (clamped to what
// an int holds; a negative limit counts as 0).
int MaxMessageBytes(int limit_mib);

// Identity of the driver kind ("driver" section).
struct DriverIdentity {
  std::string ID;
  std::string Name;
  // "driver.timeout": read by the terminal service; 0 means its own default.
  std::chrono::milliseconds Timeout{0};
};

// The optional profiling endpoint ("pprof" section).
struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
};

// Settings of the terminal listener (read by the JT/T 808 driver).
struct ServerConfig {
  std::string Host;                          // the one address to listen on; empty: every local address
  int Port = 58081;                          // 1 to 65535
  std::chrono::milliseconds IdleTimeout{0};  // 0: no read idle time-out
  // Open terminal connections at most; 0: the descriptor limit less a reserve.
  std::int64_t MaxConnections = 0;
  // Threads serving terminal connections; 0: half the cores, at least one.
  int IoThreads = 0;
  std::chrono::milliseconds AuthTimeout{60000};  // a connection must authenticate within this; 0: no limit
  std::chrono::milliseconds WriteTimeout{
      30000};  // a write that makes no progress this long ends the connection
};

// Settings of alarm attachment reception (read by the JT/T 808 driver).
struct AttachmentsConfig {
  std::string Dir = "./data/attachments";        // completed files land in <Dir>/<phone>/<name>
  std::chrono::milliseconds IdleTimeout{60000};  // a file without data this long is complete
  std::int64_t MaxFileSize = 64LL << 20;         // bytes of one file at most
  std::int64_t MaxPendingBytes = 128LL << 20;    // bytes held for one connection's files at most
};

// The group of driver instances this one belongs to ("cluster" section).
struct ClusterConfig {
  std::string Name;      // the group; empty: the instance runs alone (nothing of the group is used)
  std::string Instance;  // this instance's name in the group; empty: the serviceId
  // The key the group's messages are signed with, the same on every instance;
  // required with a name. Never printed nor logged.
  std::string Secret;
  // How long a command for a vehicle no live instance holds waits for a claim.
  std::chrono::milliseconds ClaimWait{2000};
  // How long a vanished instance's vehicles stay claimed before they are marked offline.
  std::chrono::milliseconds OfflineGrace{10000};
};

// The process configuration. Filled once at start; only the group ID changes later
// (use GroupID()/SetGroupID() for it, never the field directly after start-up).
struct Config {
  std::string ServiceID;
  std::string GroupID;
  std::string Project = "default";
  DriverIdentity Driver;
  DriverGrpcConfig DriverGrpc;
  logging::Config Log;
  mq::Config MQ;
  PprofConfig Pprof;
  ServerConfig Server;
  AttachmentsConfig Attachments;
  ClusterConfig Cluster;
};

// The process-wide configuration record.
Config& Cfg();
// The current group ID: read and replaced atomically.
std::string GroupID();
void SetGroupID(std::string group);

}  // namespace runtime
