#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace fake_platform {

// The seven request streams a driver opens.
enum class Stream { kSchema, kStart, kRun, kWriteTag, kBatchRun, kDebug, kHttpProxy };
inline constexpr int kStreamKinds = 7;

// "schema", "start", "run", "writeTag", "batchRun", "debug", "httpProxy".
const char* StreamName(Stream s);

// How the health check is answered.
enum class Health { kServing, kNotServing, kServiceUnknown, kUnknown, kUnresponsive };

// One result a driver sent back on a stream; `message` is the result envelope JSON.
struct StreamResult {
  Stream stream;
  std::string request;
  std::string message;
};

// One recorded unary call. `data` is the request's JSON document (for
// FindTableData the lookup request written as JSON).
struct UnaryCall {
  std::string method;  // "Event", "CommandLog", "UpdateTableData", "FindTableData"
  std::string project;
  std::string data;
};

// The answer of a unary call.
struct UnaryReply {
  bool status = true;
  int code = 0;
  std::string info;
  std::string result;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // Pushed on every start stream that opens (when not empty).
  std::string start_config;
  Health health = Health::kServing;
  // False: unary calls are answered and counted only, neither kept nor
  // reported as lines (long load runs).
  bool record_calls = true;
  // TLS when `tls_cert` is set: the PEM files of the server's certificate
  // (chain) and its key. With `tls_client_ca` as well, a client must present
  // a certificate that a CA in that file signed. Needs a build with TLS.
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;
};

// A start configuration with one table "vehicles" of `count` vehicles: plate
// `platePrefix` followed by 5 digits from 00000, phone number `phoneBase` + i.
std::string GeneratedFleet(int count, unsigned long long phoneBase, const std::string& platePrefix);

// Calls UpdateTableData on the platform at host:port from `clients` callers at
// once, each waiting for its answer before the next call, for `duration`, with
// `data` as the record document, over TLS trusting the CAs in `ca_file` when
// that is set (presenting the client certificate `cert_file` with its key
// `key_file` when those are). Returns the answered calls per second.
common::Result<double> MeasureUpdates(const std::string& host, int port, int clients,
                                      std::chrono::milliseconds duration, const std::string& data,
                                      const std::string& ca_file = "", const std::string& cert_file = "",
                                      const std::string& key_file = "");

// A platform driver service for demos and tests: answers health checks, takes
// the seven streams, sends requests on them and collects the results, and
// records the unary calls (FindTableData is answered from the start configuration).
class FakePlatform final {
 public:
  static common::Result<std::unique_ptr<FakePlatform>> Start(Options options);
  ~FakePlatform();

  // The port it listens on.
  int port() const;
  // Stops serving; streams and calls in flight are cancelled.
  void Shutdown();

  void SetHealth(Health h);
  // Error entries of SERVING answers: (code number, message).
  void SetHealthErrors(std::vector<std::pair<int, std::string>> errors);
  // A refused stream kind is ended at once with an Unavailable status.
  void RefuseStream(Stream s, bool refuse);
  // Replaces the configuration pushed on new start streams and used by FindTableData.
  void SetStartConfig(std::string config);
  // Replaces the answer of `method` (default: status true, empty result; FindTableData
  // answers from the start configuration).
  void SetUnaryReply(const std::string& method, UnaryReply reply);

  // Requests on the newest open stream of their kind. Each returns the request ID,
  // or nothing when no stream of that kind is open.
  std::optional<std::string> PushStart();  // the current start configuration
  std::optional<std::string> PushStart(std::string config);
  std::optional<std::string> Schema();
  std::optional<std::string> Run(std::string table, std::string id, std::string serial_no,
                                 std::string command);
  // The same on the run stream of the driver instance whose "serviceid" is
  // `service` (several instances may serve one platform).
  std::optional<std::string> RunOn(std::string service, std::string table, std::string id,
                                   std::string serial_no, std::string command);
  std::optional<std::string> WriteTag(std::string table, std::string id, std::string serial_no,
                                      std::string command);
  std::optional<std::string> BatchRun(std::string table, std::vector<std::string> ids, std::string serial_no,
                                      std::string command);
  std::optional<std::string> Debug(std::string data);
  // `headers` absent sends no headers field.
  std::optional<std::string> HttpProxy(std::string type, std::optional<std::string> headers,
                                       std::string data);

  // Waits for the result of `request`.
  std::optional<StreamResult> WaitResult(const std::string& request, std::chrono::milliseconds timeout);
  // Waits until exactly `count` streams are open.
  bool WaitOpenStreams(int count, std::chrono::milliseconds timeout);
  // Waits until `pred` holds; it is checked whenever anything is recorded.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

  int OpenStreams() const;
  // How often a stream of kind `s` was opened.
  int StreamsOpened(Stream s) const;
  int HealthChecks() const;
  // Metadata of the newest stream of kind `s` (keys in lower case).
  std::map<std::string, std::string> Metadata(Stream s) const;
  std::vector<UnaryCall> Calls() const;
  // Unary calls answered so far (also those not recorded).
  std::uint64_t CallCount() const;

  // Receives every event as one JSON line (streams opened and closed, results,
  // unary calls, health checks are not reported).
  void OnLine(std::function<void(const std::string&)> sink);

  class Service;

 private:
  FakePlatform() = default;
  std::unique_ptr<Service> service_;
};

}  // namespace fake_platform
