/*
 * Runs a gRPC driver service that plays the platform towards drivers, and adds a generator for
 * fleet configurations and a load measurement for record updates. FakePlatform forwards to
 * Service, which holds all state. A stream call stays in Serve from opening to end: it registers
 * the stream in `open_` and stores what the driver sends in `results_`. Meanwhile Send, on the
 * caller's thread, writes a request with a fresh ID on such a stream, and WaitResult finds the
 * answer by that ID. `mu_` guards the shared state and `cv_` wakes waiters, while stream writes
 * and the line sink run without `mu_`.
 */
#include "fake_platform/fake_platform.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/encoding.h"
#include "driver.grpc.pb.h"
#include "fake_platform/control.h"

namespace fake_platform {

const char* StreamName(Stream s) {
  switch (s) {
    case Stream::kSchema:
      return "schema";
    case Stream::kStart:
      return "start";
    case Stream::kRun:
      return "run";
    case Stream::kWriteTag:
      return "writeTag";
    case Stream::kBatchRun:
      return "batchRun";
    case Stream::kDebug:
      return "debug";
    case Stream::kHttpProxy:
      return "httpProxy";
  }
  return "?";
}

namespace {

using nlohmann::json;

// A JSON text as a value, or the text itself when it is not JSON.
json AsJson(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return text;
  return v;
}

// The driver instance a stream belongs to: its "serviceid" metadata, which
// drivers send hex-encoded (the text itself when it is not hex).
std::string ServiceOf(const std::map<std::string, std::string>& md) {
  // Without the metadata the name is empty. The decoded form is what RunOn's service is compared
  // with, so callers give the plain ID: metadata "6162" belongs to service "ab".
  auto it = md.find("serviceid");
  if (it == md.end()) return "";
  auto bytes = common::HexDecode(it->second);
  if (!bytes) return it->second;
  return std::string(bytes->begin(), bytes->end());
}

// One open stream: writes requests to the driver, one at a time.
struct OpenStream {
  Stream kind;
  std::string service;
  // Held during each write, since gRPC allows only one write at a time on a stream. Serve also
  // takes it before it retires the stream.
  std::mutex mu;
  // Hides the request type of the stream, so streams of different kinds fit in one list. It is
  // replaced by a function returning false when the stream ends.
  std::function<bool(const google::protobuf::Message&)> write;
};

}  // namespace

// Record updates come once per location report, thousands a second under
// load: they are served by callback, on gRPC's own threads, rather than by
// the thread hand-off of the synchronous server.
using ServiceBase = driver::DriverService::WithCallbackMethod_UpdateTableData<driver::DriverService::Service>;

// Handlers run on gRPC's threads while tests and the control port call the other methods, so the
// state they share is reached under `mu_`. Methods that take `mu_` must not be called while it is
// held, as it is not recursive.
class FakePlatform::Service final : public ServiceBase {
 public:
  explicit Service(Options options) : options_(std::move(options)) {
    start_config_ = options_.start_config;
    health_ = options_.health;
  }

  common::Status Listen() {
    auto credentials = Credentials();
    if (!credentials) return common::Fail(credentials.error());
    grpc::ServerBuilder builder;
    // The port really bound is written to `port_` during BuildAndStart; it differs from the
    // requested one when that is 0, and it stays 0 when binding fails, which is checked below.
    builder.AddListeningPort(fmt::format("{}:{}", options_.host, options_.port), *credentials, &port_);
    builder.RegisterService(this);
    // Lifts gRPC's default limit of 4 MB for received messages, which a large result could exceed.
    builder.SetMaxReceiveMessageSize(INT32_MAX);
    builder.SetMaxSendMessageSize(INT32_MAX);
    server_ = builder.BuildAndStart();
    if (!server_ || port_ == 0)
      return common::Fail(fmt::format("cannot listen on {}:{}", options_.host, options_.port));
    return common::Ok();
  }

  // Without a certificate path the server speaks plain text. The files are read once, at start, so
  // replacing them later has no effect on a running server.
  common::Result<std::shared_ptr<grpc::ServerCredentials>> Credentials() const {
    if (options_.tls_cert.empty()) return grpc::InsecureServerCredentials();
#if JT808_PLATFORM_TLS
    grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
    if (!ReadFile(options_.tls_cert, pair.cert_chain))
      return common::Fail(fmt::format("cannot read {}", options_.tls_cert));
    if (!ReadFile(options_.tls_key, pair.private_key))
      return common::Fail(fmt::format("cannot read {}", options_.tls_key));
    grpc::SslServerCredentialsOptions o(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    o.pem_key_cert_pairs.push_back(std::move(pair));
    if (!options_.tls_client_ca.empty()) {
      if (!ReadFile(options_.tls_client_ca, o.pem_root_certs))
        return common::Fail(fmt::format("cannot read {}", options_.tls_client_ca));
      // Makes the handshake fail for a client without a certificate signed by one of these CAs.
      // Without a client CA the default above does not even ask for one.
      o.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    }
    return grpc::SslServerCredentials(o);
#else
    // A configured certificate is an error in a build without TLS, rather than a silent fall back
    // to plain text.
    return common::Fail(common::Error("TLS is not available in this build"));
#endif
  }

  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      // Later calls return at once, which lets the destructor follow an explicit Shutdown.
      if (shut_) return;
      shut_ = true;
    }
    // Setting `shut_` and waking the waiters frees a health check that is being held unanswered.
    // Serve refuses new streams from then on.
    cv_.notify_all();
    if (server_) {
      // A deadline of now cancels the calls in flight, which ends the reads in Serve. `mu_` must
      // be free by then: the handlers take it to finish, and Wait returns only after they have.
      server_->Shutdown(std::chrono::system_clock::now());
      server_->Wait();
    }
  }

  int port() const { return port_; }

  // ---- unary -------------------------------------------------------------

  grpc::Status HealthCheck(grpc::ServerContext* ctx, const driver::HealthCheckRequest*,
                           driver::HealthCheckResponse* resp) override {
    // Held for the whole answer, so status and error entries belong together; only the wait below
    // releases it.
    std::unique_lock lock(mu_);
    ++health_checks_;
    cv_.notify_all();
    if (health_ == Health::kUnresponsive) {
      // Answer nothing: the caller's deadline ends the call.
      auto until = std::min(ctx->deadline(), std::chrono::system_clock::now() + std::chrono::hours(1));
      // The one-hour cap serves callers without a deadline. A cancelled call is noticed when `cv_`
      // is notified or the time is up. Changing the health state also ends the wait, but the held
      // call still gets DEADLINE_EXCEEDED, and only the next check sees the new state.
      cv_.wait_until(lock, until,
                     [&] { return shut_ || ctx->IsCancelled() || health_ != Health::kUnresponsive; });
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no answer");
    }
    switch (health_) {
      case Health::kServing:
        resp->set_status(driver::HealthCheckResponse::SERVING);
        for (const auto& [code, message] : health_errors_) {
          auto* e = resp->add_errors();
          e->set_code(static_cast<driver::Error::ErrorCode>(code));
          e->set_message(message);
        }
        break;
      case Health::kNotServing:
        resp->set_status(driver::HealthCheckResponse::NOT_SERVING);
        break;
      case Health::kServiceUnknown:
        resp->set_status(driver::HealthCheckResponse::SERVICE_UNKNOWN);
        break;
      // Covers kUnknown; kUnresponsive has already returned above.
      default:
        resp->set_status(driver::HealthCheckResponse::UNKNOWN);
        break;
    }
    return grpc::Status::OK;
  }

  grpc::Status Event(grpc::ServerContext*, const driver::Request* req, driver::Response* resp) override {
    return Record("Event", req->project(), req->data(), resp);
  }
  grpc::Status CommandLog(grpc::ServerContext*, const driver::Request* req, driver::Response* resp) override {
    return Record("CommandLog", req->project(), req->data(), resp);
  }
  grpc::ServerUnaryReactor* UpdateTableData(grpc::CallbackServerContext* ctx, const driver::Request* req,
                                            driver::Response* resp) override {
    auto* reactor = ctx->DefaultReactor();
    // Recording, including the call of the line sink, runs on gRPC's callback thread before the
    // answer goes out, so a slow sink slows down the updates.
    reactor->Finish(Record("UpdateTableData", req->project(), req->data(), resp));
    return reactor;
  }
  grpc::Status FindTableData(grpc::ServerContext*, const driver::TableDataRequest* req,
                             driver::Response* resp) override {
    // The request has no JSON document of its own, so its fields are written as one and recorded
    // like the data of the other calls.
    json lookup = {{"projectId", req->projectid()},
                   {"service", req->service()},
                   {"driverId", req->driverid()},
                   {"tableId", req->tableid()},
                   {"tableDataId", req->tabledataid()}};
    grpc::Status st = Record("FindTableData", req->projectid(), lookup.dump(), resp);
    std::lock_guard lock(mu_);
    // A reply set with SetUnaryReply has precedence: Record has put it into `resp` already, and
    // the configuration is not searched.
    if (replies_.count("FindTableData") != 0) return st;
    // Answer from the pushed configuration: the device record of that table.
    json cfg = json::parse(start_config_, nullptr, false);
    // An empty or malformed configuration parses to a discarded value, which is no object, so the
    // lookup ends in "not found" below.
    if (cfg.is_object() && cfg.contains("tables") && cfg["tables"].is_array()) {
      for (const json& t : cfg["tables"]) {
        if (!t.is_object()) continue;
        // An empty table ID searches all tables. A table without an "id" yields null here, which
        // never equals the requested text.
        if (!req->tableid().empty() && t.value("id", json()) != json(req->tableid())) continue;
        if (!t.contains("devices") || !t["devices"].is_array()) continue;
        for (const json& d : t["devices"]) {
          // Compared as JSON values, so a numeric id 5 in the configuration does not match the
          // requested "5". The first match wins.
          if (d.is_object() && d.value("id", json()) == json(req->tabledataid())) {
            resp->set_status(true);
            resp->set_result(d.dump());
            return st;
          }
        }
      }
    }
    // Replaces the positive status Record has set. The gRPC status remains OK: a missing record is
    // an answer, not a failed call.
    resp->set_status(false);
    resp->set_info("记录不存在");
    return st;
  }

  // ---- streams -----------------------------------------------------------

  grpc::Status SchemaStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* rw) override {
    // The kinds differ only in their message types. Serve does the work, and the lambda picks the
    // request ID and the text out of one result.
    return Serve(Stream::kSchema, ctx, rw,
                 [](const driver::SchemaResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* rw) override {
    return Serve(Stream::kStart, ctx, rw,
                 [](const driver::StartResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status RunStream(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return Serve(Stream::kRun, ctx, rw,
                 [](const driver::RunResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status WriteTagStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return Serve(Stream::kWriteTag, ctx, rw,
                 [](const driver::RunResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status BatchRunStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* rw) override {
    return Serve(Stream::kBatchRun, ctx, rw,
                 [](const driver::BatchRunResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status DebugStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<driver::Debug, driver::Debug>* rw) override {
    // Debug messages have the same type in both directions, and their text is in `data` rather
    // than `message`.
    return Serve(Stream::kDebug, ctx, rw,
                 [](const driver::Debug& r) { return std::pair(r.request(), r.data()); });
  }
  grpc::Status HttpProxyStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) override {
    return Serve(Stream::kHttpProxy, ctx, rw,
                 [](const driver::HttpProxyResult& r) { return std::pair(r.request(), r.data()); });
  }

  // ---- control -----------------------------------------------------------

  void SetHealth(Health h) {
    std::lock_guard lock(mu_);
    health_ = h;
    // Wakes health checks held back by kUnresponsive, so they end now and not at their deadline.
    cv_.notify_all();
  }
  void SetHealthErrors(std::vector<std::pair<int, std::string>> errors) {
    std::lock_guard lock(mu_);
    health_errors_ = std::move(errors);
  }
  void RefuseStream(Stream s, bool refuse) {
    std::lock_guard lock(mu_);
    // Looked at only when a stream opens; streams already open stay open.
    refused_[static_cast<int>(s)] = refuse;
  }
  void SetStartConfig(std::string config) {
    std::lock_guard lock(mu_);
    // Pushes nothing by itself. Open start streams get the new configuration only through
    // PushStart.
    start_config_ = std::move(config);
  }
  void SetUnaryReply(const std::string& method, UnaryReply reply) {
    std::lock_guard lock(mu_);
    replies_[method] = std::move(reply);
  }
  std::string StartConfig() const {
    std::lock_guard lock(mu_);
    return start_config_;
  }
  void OnLine(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
  }

  // Sends `req` (with a fresh ID set by `fill`) on the newest open stream of
  // `kind`; of the driver instance `service` when that is not empty.
  template <typename Req>
  std::optional<std::string> Send(Stream kind, Req req, const std::string& service = "") {
    // Shared ownership keeps the entry alive after `mu_` is released, even if Serve removes the
    // stream from the list in between.
    std::shared_ptr<OpenStream> target;
    std::string id;
    {
      std::lock_guard lock(mu_);
      // Serve appends new streams, so walking backwards finds the newest first. After a reconnect
      // this picks the new stream although the old one may still be listed.
      for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if ((*it)->kind == kind && (service.empty() || (*it)->service == service)) {
          target = *it;
          break;
        }
      }
      if (!target) return std::nullopt;
      // One counter serves all kinds ("r1", "r2", ...), so an ID identifies a result without its
      // stream kind. No number is used when no stream was found.
      id = fmt::format("r{}", ++next_request_);
    }
    req.set_request(id);
    // The write may block while the driver is slow to read, so it holds only this stream's lock;
    // under `mu_` it would stall all other calls.
    std::lock_guard lock(target->mu);
    // False when the stream is broken or was retired by Serve after it was picked. The ID is then
    // spent, and the caller gets nothing, as if no stream were open.
    if (!target->write(req)) return std::nullopt;
    return id;
  }

  // Results stay in the list, so one that came before this call is found at once and can be asked
  // for again. If a driver answered an ID twice, the first answer is returned. Nothing is returned
  // after the timeout.
  std::optional<StreamResult> WaitResult(const std::string& request, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<StreamResult> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& r : results_) {
        if (r.request == request) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // The predicate runs without `mu_` because it usually calls methods that lock it themselves,
      // as WaitOpenStreams does with OpenStreams; holding it here would deadlock.
      lock.unlock();
      bool ok = pred();
      lock.lock();
      if (ok) return true;
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        lock.unlock();
        // One last check at the deadline catches a condition that became true without a
        // notification seen here.
        ok = pred();
        lock.lock();
        return ok;
      }
    }
  }

  int OpenStreams() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(open_.size());
  }
  int StreamsOpened(Stream s) const {
    std::lock_guard lock(mu_);
    return opened_[static_cast<int>(s)];
  }
  int HealthChecks() const {
    std::lock_guard lock(mu_);
    return health_checks_;
  }
  std::map<std::string, std::string> Metadata(Stream s) const {
    std::lock_guard lock(mu_);
    return metadata_[static_cast<int>(s)];
  }
  std::vector<UnaryCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Read without `mu_`, so polling it under load does not hold up the calls being counted. Relaxed
  // order is enough, as nothing else is derived from the count.
  std::uint64_t CallCount() const { return call_count_.load(std::memory_order_relaxed); }

 private:
  void Emit(const json& line) {
    std::function<void(const std::string&)> sink;
    {
      std::lock_guard lock(mu_);
      // The sink is copied and called without the lock, so it may call back into the platform.
      // Handlers on different threads can call it at the same time, so it must cope with that
      // itself.
      sink = sink_;
    }
    if (sink) sink(line.dump());
  }

  grpc::Status Record(const char* method, const std::string& project, const std::string& data,
                      driver::Response* resp) {
    UnaryReply reply;
    call_count_.fetch_add(1, std::memory_order_relaxed);
    // Under load only the counter changes: no lock is taken, no waiter is woken and no line is
    // written. A reply set with SetUnaryReply is not used in this mode.
    if (!options_.record_calls) {
      resp->set_status(true);
      return grpc::Status::OK;
    }
    {
      std::lock_guard lock(mu_);
      calls_.push_back(UnaryCall{method, project, data});
      // Copied under the lock, so a reply replaced meanwhile cannot mix with this one. Without an
      // entry the defaults of UnaryReply apply: status true, code 0 and empty texts.
      if (auto it = replies_.find(method); it != replies_.end()) reply = it->second;
    }
    cv_.notify_all();
    Emit({{"type", "call"}, {"method", method}, {"project", project}, {"data", AsJson(data)}});
    resp->set_status(reply.status);
    resp->set_code(reply.code);
    resp->set_info(reply.info);
    resp->set_result(reply.result);
    return grpc::Status::OK;
  }

  template <typename Req, typename Res, typename Extract>
  grpc::Status Serve(Stream kind, grpc::ServerContext* ctx, grpc::ServerReaderWriter<Req, Res>* rw,
                     Extract extract) {
    // Runs on a gRPC thread for as long as the stream is open; returning ends the stream. The
    // order is register, push the configuration on a start stream, read results until the driver
    // stops, unregister, retire the writer.
    const int k = static_cast<int>(kind);
    auto stream = std::make_shared<OpenStream>();
    stream->kind = kind;
    // `rw` is valid only until this handler returns, hence the replacement at the end. The cast
    // relies on Send being called with the request type that belongs to the stream kind.
    stream->write = [rw](const google::protobuf::Message& m) {
      return rw->Write(static_cast<const Req&>(m));
    };
    std::map<std::string, std::string> md;
    for (const auto& [key, value] : ctx->client_metadata()) {
      // Copies key and value, which only point into the call's context. When a key occurs more
      // than once, the last value stays.
      md[std::string(key.data(), key.size())] = std::string(value.data(), value.size());
    }
    stream->service = ServiceOf(md);
    std::string config;
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock that registers the stream, so after Shutdown has set `shut_`
      // no stream can be added. A refused stream is neither counted nor reported.
      if (refused_[k] || shut_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream refused");
      // From here on Send can pick this stream, even before the configuration below has been
      // pushed.
      open_.push_back(stream);
      ++opened_[k];
      metadata_[k] = md;
      config = start_config_;
    }
    cv_.notify_all();
    Emit({{"type", "stream"},
          {"stream", StreamName(kind)},
          {"event", "open"},
          {"service", stream->service},
          {"metadata", md}});
    // Decided at compile time: the other stream kinds contain no push at all. An empty
    // configuration is not pushed.
    if constexpr (std::is_same_v<Req, driver::StartRequest>) {
      if (!config.empty()) {
        driver::StartRequest push;
        push.set_config(config);
        // To this stream's driver: several instances may open start streams at once.
        Send(Stream::kStart, std::move(push), stream->service);
      }
    }
    Res res;
    // Blocks until the driver sends something and returns false when it closes its side or the
    // call is cancelled. Requests are written by other threads meanwhile; gRPC allows one reader
    // and one writer on a stream at once.
    while (rw->Read(&res)) {
      auto [request, message] = extract(res);
      {
        std::lock_guard lock(mu_);
        // Stored before the notification, so a woken WaitResult finds it. Messages the driver
        // sends unasked are kept as well, under whatever request ID they carry.
        results_.push_back(StreamResult{kind, request, message});
      }
      cv_.notify_all();
      Emit({{"type", "result"},
            {"stream", StreamName(kind)},
            {"request", request},
            {"message", AsJson(message)}});
      res = Res();
    }
    {
      std::lock_guard lock(mu_);
      // Taken off the list before the writer is retired, so that no new Send can choose it. A Send
      // that already holds the entry either completes its write first or meets the refusing
      // function below.
      open_.remove(stream);
    }
    cv_.notify_all();
    Emit(
        {{"type", "stream"}, {"stream", StreamName(kind)}, {"event", "close"}, {"service", stream->service}});
    // Wait for a request being written on this stream to finish before it goes away.
    std::lock_guard write_lock(stream->mu);
    stream->write = [](const google::protobuf::Message&) { return false; };
    return grpc::Status::OK;
  }

  // Not changed after construction, so handlers read it without `mu_`.
  Options options_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;

  // Guards the fields below it except `cv_` and the atomic `call_count_`. Mutable so that the
  // const getters can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shut_ = false;
  Health health_ = Health::kServing;
  std::vector<std::pair<int, std::string>> health_errors_;
  // This and the next two arrays are indexed by the Stream value, so kStreamKinds must grow
  // together with the enum.
  bool refused_[kStreamKinds] = {};
  int opened_[kStreamKinds] = {};
  std::map<std::string, std::string> metadata_[kStreamKinds];
  std::string start_config_;
  std::map<std::string, UnaryReply> replies_;
  // In the order of opening; Send relies on the newest being last.
  std::list<std::shared_ptr<OpenStream>> open_;
  // Grows for the life of the platform, also when `record_calls` is off, since that option covers
  // unary calls only.
  std::vector<StreamResult> results_;
  std::vector<UnaryCall> calls_;
  int health_checks_ = 0;
  std::atomic<std::uint64_t> call_count_{0};
  std::uint64_t next_request_ = 0;
  std::function<void(const std::string&)> sink_;
};

common::Result<std::unique_ptr<FakePlatform>> FakePlatform::Start(Options options) {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<FakePlatform> p(new FakePlatform());
  p->service_ = std::make_unique<Service>(std::move(options));
  // On failure `p` is destroyed, which runs Shutdown; that copes with a server that was never
  // built.
  if (auto s = p->service_->Listen(); !s) return common::Fail(s.error());
  return p;
}

FakePlatform::~FakePlatform() { Shutdown(); }

int FakePlatform::port() const { return service_->port(); }
void FakePlatform::Shutdown() { service_->Shutdown(); }
void FakePlatform::SetHealth(Health h) { service_->SetHealth(h); }
void FakePlatform::SetHealthErrors(std::vector<std::pair<int, std::string>> errors) {
  service_->SetHealthErrors(std::move(errors));
}
void FakePlatform::RefuseStream(Stream s, bool refuse) { service_->RefuseStream(s, refuse); }
void FakePlatform::SetStartConfig(std::string config) { service_->SetStartConfig(std::move(config)); }
void FakePlatform::SetUnaryReply(const std::string& method, UnaryReply reply) {
  service_->SetUnaryReply(method, std::move(reply));
}

// Unlike the automatic push on opening, this one sends the configuration even when it is empty.
std::optional<std::string> FakePlatform::PushStart() { return PushStart(service_->StartConfig()); }

std::optional<std::string> FakePlatform::PushStart(std::string config) {
  driver::StartRequest req;
  req.set_config(std::move(config));
  return service_->Send(Stream::kStart, std::move(req));
}

std::optional<std::string> FakePlatform::Schema() {
  return service_->Send(Stream::kSchema, driver::SchemaRequest());
}

std::optional<std::string> FakePlatform::Run(std::string table, std::string id, std::string serial_no,
                                             std::string command) {
  driver::RunRequest req;
  req.set_tableid(std::move(table));
  req.set_id(std::move(id));
  req.set_serialno(std::move(serial_no));
  req.set_command(std::move(command));
  return service_->Send(Stream::kRun, std::move(req));
}

std::optional<std::string> FakePlatform::RunOn(std::string service, std::string table, std::string id,
                                               std::string serial_no, std::string command) {
  driver::RunRequest req;
  req.set_tableid(std::move(table));
  req.set_id(std::move(id));
  req.set_serialno(std::move(serial_no));
  req.set_command(std::move(command));
  // An empty `service` matches any instance, which makes this the same as Run.
  return service_->Send(Stream::kRun, std::move(req), service);
}

std::optional<std::string> FakePlatform::WriteTag(std::string table, std::string id, std::string serial_no,
                                                  std::string command) {
  driver::RunRequest req;
  req.set_tableid(std::move(table));
  req.set_id(std::move(id));
  req.set_serialno(std::move(serial_no));
  req.set_command(std::move(command));
  return service_->Send(Stream::kWriteTag, std::move(req));
}

std::optional<std::string> FakePlatform::BatchRun(std::string table, std::vector<std::string> ids,
                                                  std::string serial_no, std::string command) {
  driver::BatchRunRequest req;
  req.set_tableid(std::move(table));
  for (auto& id : ids) req.add_id(std::move(id));
  req.set_serialno(std::move(serial_no));
  req.set_command(std::move(command));
  return service_->Send(Stream::kBatchRun, std::move(req));
}

std::optional<std::string> FakePlatform::Debug(std::string data) {
  driver::Debug req;
  req.set_data(std::move(data));
  return service_->Send(Stream::kDebug, std::move(req));
}

std::optional<std::string> FakePlatform::HttpProxy(std::string type, std::optional<std::string> headers,
                                                   std::string data) {
  driver::HttpProxyRequest req;
  req.set_type(std::move(type));
  // Leaves the field unset when there are no headers; an empty text counts as present and is set.
  if (headers) req.set_headers(std::move(*headers));
  req.set_data(std::move(data));
  return service_->Send(Stream::kHttpProxy, std::move(req));
}

std::optional<StreamResult> FakePlatform::WaitResult(const std::string& request,
                                                     std::chrono::milliseconds timeout) {
  return service_->WaitResult(request, timeout);
}

bool FakePlatform::WaitOpenStreams(int count, std::chrono::milliseconds timeout) {
  // Waits for exactly this number, so it can also wait for streams to go away, for example with 0
  // after a driver stopped.
  return service_->WaitUntil([&] { return service_->OpenStreams() == count; }, timeout);
}

bool FakePlatform::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return service_->WaitUntil(pred, timeout);
}

int FakePlatform::OpenStreams() const { return service_->OpenStreams(); }
int FakePlatform::StreamsOpened(Stream s) const { return service_->StreamsOpened(s); }
int FakePlatform::HealthChecks() const { return service_->HealthChecks(); }
std::map<std::string, std::string> FakePlatform::Metadata(Stream s) const { return service_->Metadata(s); }
std::vector<UnaryCall> FakePlatform::Calls() const { return service_->Calls(); }
std::uint64_t FakePlatform::CallCount() const { return service_->CallCount(); }

// With count 2, phone base 13800000000 and prefix "T" the devices are T00000 with 13800000000 and
// T00001 with 13800000001. Five digits are a minimum width, so index 100000 gives six. The phone
// number is computed as an integer and therefore has no leading zeros.
std::string GeneratedFleet(int count, unsigned long long phoneBase, const std::string& platePrefix) {
  json devices = json::array();
  for (int i = 0; i < count; ++i) {
    devices.push_back(
        {{"id", fmt::format("{}{:05d}", platePrefix, i)},
         {"device",
          {{"settings", {{"mobileNumber", std::to_string(phoneBase + static_cast<unsigned>(i))}}}}}});
  }
  json table = {{"id", "vehicles"},
                {"name", "车辆"},
                {"project", "proj"},
                {"device", {{"settings", {{"interval", 30}}}}},
                {"devices", std::move(devices)}};
  json config = {{"id", "inst1"},
                 {"name", "jt808"},
                 {"driverType", "jt808"},
                 {"device", {{"settings", json::object()}}},
                 {"tables", json::array({std::move(table)})}};
  return config.dump();
}

common::Result<double> MeasureUpdates(const std::string& host, int port, int clients,
                                      std::chrono::milliseconds duration, const std::string& data,
                                      const std::string& ca_file, const std::string& cert_file,
                                      const std::string& key_file) {
  // Without a CA file the connection is plain text, and the certificate and key files are ignored.
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (!ca_file.empty()) {
#if JT808_PLATFORM_TLS
    grpc::SslCredentialsOptions o;
    if (!ReadFile(ca_file, o.pem_root_certs)) return common::Fail(fmt::format("cannot read {}", ca_file));
    if (!cert_file.empty() && !ReadFile(cert_file, o.pem_cert_chain))
      return common::Fail(fmt::format("cannot read {}", cert_file));
    if (!key_file.empty() && !ReadFile(key_file, o.pem_private_key))
      return common::Fail(fmt::format("cannot read {}", key_file));
    credentials = grpc::SslCredentials(o);
#else
    return common::Fail(common::Error("TLS is not available in this build"));
#endif
  }
  auto channel = grpc::CreateChannel(fmt::format("{}:{}", host, port), credentials);
  // A platform that is up connects at once; a few seconds cover a busy machine.
  const auto connectWait =
      std::clamp<std::chrono::milliseconds>(duration, std::chrono::seconds(1), std::chrono::seconds(5));
  // The wait follows the duration but stays between 1 and 5 seconds: a run of 200 ms waits up to 1
  // s, a run of 60 s up to 5 s.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + connectWait))
    return common::Fail(fmt::format("cannot reach {}:{}", host, port));
  auto stub = driver::DriverService::NewStub(channel);
  std::atomic<std::uint64_t> answered{0};
  std::atomic<bool> failed{false};
  // Taken after the connection is up, so connecting does not lower the measured rate.
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + duration;
  std::vector<std::thread> callers;
  // At least one caller runs, even for 0 or a negative number. They share one channel and stub, so
  // the rate is that of concurrent calls over a common channel.
  for (int c = 0; c < std::max(1, clients); ++c) {
    callers.emplace_back([&] {
      driver::Request req;
      req.set_project("proj");
      req.set_data(data);
      while (std::chrono::steady_clock::now() < end) {
        grpc::ClientContext ctx;
        // Bounds each call, so a platform that stops answering cannot keep the joins below waiting
        // forever.
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        driver::Response resp;
        // Looks at the gRPC status only; an answer whose own status is false still counts as
        // answered.
        if (!stub->UpdateTableData(&ctx, req, &resp).ok()) {
          // One failed call ends this caller and voids the whole measurement, though the other
          // callers still run to the end of the duration.
          failed = true;
          return;
        }
        answered.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : callers) t.join();
  if (failed) return common::Fail("an UpdateTableData call failed");
  // Measured after the joins rather than taken from `duration`, because calls begun just before
  // the end finish after it. 1000 answers in 2.5 s give 400 per second.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(answered.load()) / seconds;
}
void FakePlatform::OnLine(std::function<void(const std::string&)> sink) { service_->OnLine(std::move(sink)); }

}  // namespace fake_platform
