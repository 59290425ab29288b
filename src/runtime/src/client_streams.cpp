// The seven request streams of a session round: each worker (re)opens its
// stream, receives requests and hands each one to a task of the pool, which
// calls the driver and sends exactly one result back.
#include <grpcpp/grpcpp.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "client_impl.h"
#include "grpc_status.h"
#include "logging/logger.h"
#include "runtime/config.h"
#include "runtime/entity.h"
#include "runtime/grpc_result.h"
#include "runtime/instance.h"
#include "runtime/readiness.h"

namespace runtime {
namespace {

// Fixed texts of one stream.
struct StreamText {
  // Starts the worker's log lines for this stream, as in "schema: 启动stream".
  const char* prefix;
  // Module name put into the logging context of both the worker and its request tasks.
  const char* module;
  const char* send_fail;  // logged when a result cannot be sent
};

// In the order the workers start.
constexpr StreamText kSchema{"schema", "Schema", "schema: 配置返回到驱动管理错误"};
constexpr StreamText kStart{"start", "启动驱动", "start: 启动驱动结果返回到驱动管理错误"};
constexpr StreamText kRun{"执行指令", "执行指令", "执行指令: 执行指令结果返回到驱动管理错误"};
constexpr StreamText kWriteTag{"写数据点", "写数据点", "写数据点: 写数据点执行结果返回到驱动管理错误"};
constexpr StreamText kBatchRun{"批量执行指令", "批量执行指令",
                               "批量执行指令: 批量执行指令结果返回到驱动管理错误"};
constexpr StreamText kDebug{"调试", "调试", "调试: 调试结果返回到驱动管理错误"};
constexpr StreamText kHttpProxy{"httpProxy", "Http代理", "httpProxy: 请求结果返回到驱动管理错误"};
// The position is the stream's index: it selects the case in StreamWorker and the slot in the up
// and down times, so a reordering here must be matched there. For example, index 3 is kWriteTag
// and runs the write-tag half of the shared case.
constexpr const StreamText* kStreams[kTotalStream] = {&kSchema,   &kStart, &kRun,      &kWriteTag,
                                                      &kBatchRun, &kDebug, &kHttpProxy};

// Compares addresses, not contents, so `text` must be one of the constants above; &kRun gives 2,
// while a copy of it would match nothing and fall through to 0.
int StreamIndex(const StreamText& text) {
  for (int i = 0; i < kTotalStream; ++i) {
    if (kStreams[i] == &text) return i;
  }
  return 0;
}

// Used in place of kStart.send_fail when the answer that could not be sent was the one reporting
// an undecodable configuration.
constexpr const char* kStartDecodeSendFail = "start: 解析配置的错误返回到驱动管理错误";

// One opened stream, shared by its worker and the request tasks answering on it.
// Sends are serialised; once the stream has ended every send fails with EOF.
template <typename Out, typename In>
class Stream final {
 public:
  // Declared before `rw` so that it is destroyed after it: a gRPC call must not outlive its client
  // context.
  grpc::ClientContext context;
  // Null until Serve opens the call; Send and End use it unchecked, so no request may be handed
  // out before that.
  std::unique_ptr<grpc::ClientReaderWriter<Out, In>> rw;

  // Request tasks can finish at the same time, but gRPC allows only one Write at a time on a
  // stream, hence the lock. Once `ended_` is set the Write is skipped, so a task that finishes
  // late gets EOF instead of touching a finished call.
  common::Status Send(const Out& msg) {
    std::lock_guard lock(mu_);
    if (ended_ || !rw->Write(msg)) return common::Fail(common::Error::Eof());
    return common::Ok();
  }

  // Ends the send side; no send starts after this. False when closing the
  // send side failed (the call had broken down).
  bool End() {
    // Waits for a Write in progress to return, so WritesDone cannot overlap it.
    std::lock_guard lock(mu_);
    ended_ = true;
    return rw->WritesDone();
  }

 private:
  // Guards `ended_` and the sending side only. The worker reads without it, as gRPC lets one
  // reader run beside one writer, and a blocked Read would otherwise hold up every reply.
  std::mutex mu_;
  bool ended_ = false;
};

// Blocks until the connection is ready. A connection in failure fails at once,
// as the platform cannot be reached now; a closed one fails as closing.
common::Status WaitReady(Connection& conn) {
  // Passing true makes an idle channel start connecting; without it the loop could wait on a
  // channel that nobody dials.
  grpc_connectivity_state state = conn.channel().GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (conn.closed() || state == GRPC_CHANNEL_SHUTDOWN) return common::Fail(ClosingError());
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      return common::Fail(common::Error("rpc error: code = Unavailable desc = connection error"));
    }
    // Bounded waits, so that a close is noticed while the dial is still pending.
    conn.channel().WaitForStateChange(state,
                                      std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    // Read again after each wait, as the wait also returns on its 200 ms limit with the state
    // unchanged.
    state = conn.channel().GetState(true);
  }
  return common::Ok();
}

// A fresh request context with the Timeout deadline (independent of the session)
// and the group when one is set; the returned function ends it.
std::pair<common::Context, common::CancelFunc> RequestContext() {
  // The deadline starts when the task runs, not when the request was received, so time spent
  // queued in the pool does not count against it.
  auto [ctx, cancel] = common::Context().WithTimeout(Cfg().DriverGrpc.Timeout).WithCancel();
  if (std::string group = GroupID(); !group.empty()) ctx = logging::NewGroupContext(ctx, std::move(group));
  return {ctx, cancel};
}

// Runs a driver operation, turning an escaped exception into a failure.
template <typename F>
GrpcResult Invoke(F&& op) {
  // An exception passing through here would skip the code that builds and sends the reply, leaving
  // the request unanswered.
  try {
    return op();
  } catch (const std::exception& e) {
    return FailResult(common::Error(e.what()));
  } catch (...) {
    return FailResult(common::Error("driver operation failed"));
  }
}

// The value is moved into JSON, so T needs an nlohmann conversion.
template <typename T>
GrpcResult ToGrpcResult(common::Result<T> r) {
  if (!r) return FailResult(r.error());
  return OkResult(nlohmann::json(std::move(*r)));
}

// For operations that return no value: success carries a JSON null.
inline GrpcResult ToGrpcResult(common::Status s) {
  if (!s) return FailResult(s.error());
  return OkResult(nullptr);
}

// A failed send is logged and dropped, not retried: the stream has ended or broken, and a reopened
// one is a different Stream object that this task does not hold.
template <typename Out, typename In>
void Reply(Stream<Out, In>& stream, const Out& msg, const StreamText& text, const common::Context& ctx) {
  if (auto s = stream.Send(msg); !s) {
    logging::WithContext(logging::NewErrorContext(ctx, s.error())).Errorf("{}", text.send_fail);
  }
}

// Copies byte for byte, so zero bytes inside the payload are kept.
common::Bytes ToBytes(const std::string& s) { return common::Bytes(s.begin(), s.end()); }

// Serves one opened stream until receiving fails; each request goes to `on_request`.
template <typename Out, typename In, typename Open, typename OnRequest>
common::Status Serve(Client::Impl& impl, const StreamText& text, const common::Context& wctx, Open open,
                     OnRequest on_request) {
  // Holding the pointer keeps this connection alive until Serve returns, even if the client's
  // current connection is replaced meanwhile.
  auto conn = impl.conn();
  if (!conn) return common::Fail(NotConnectedError());
  if (auto s = WaitReady(*conn); !s) return s;

  // Shared because request tasks keep it after Serve has returned; the last holder destroys the
  // call.
  auto stream = std::make_shared<Stream<Out, In>>();
  const Config& cfg = Cfg();
  // Metadata has to be complete before the call is opened below, since gRPC sends it at the start
  // of the call.
  for (auto& [key, value] : GrpcMetadata(cfg.ServiceID, cfg.Project, cfg.Driver.ID, cfg.Driver.Name)) {
    stream->context.AddMetadata(key, value);
  }
  // Registered before the call is opened, so a close of the connection at that moment still finds
  // it to cancel. Being declared after `stream`, the scope is released first, while the client
  // context still exists.
  CallScope scope(conn, stream->context, wctx);
  if (!scope.usable()) return common::Fail(ClosingError());
  stream->rw = open(conn->stub(), &stream->context);

  logging::WithContext(wctx).Infof("{}: stream连接成功", text.prefix);
  impl.StreamUp(StreamIndex(text));
  // Paired with the decrement after the read loop; the early returns above happen before either,
  // so the count stays balanced.
  impl.streamCount.fetch_add(1);
  In req;
  // Blocks until a request arrives, and returns false once the stream is over, whether the
  // platform ended it, the link broke or the connection was closed and cancelled the call.
  while (stream->rw->Read(&req)) {
    on_request(stream, std::move(req));
    // The handler has moved the message away, so the next Read starts from an empty one.
    req = In();
  }
  impl.streamCount.fetch_sub(1);
  impl.StreamDown(StreamIndex(text));
  // Comes before Finish so that tasks still running can no longer write to a call that is being
  // finished.
  const bool closed = stream->End();
  // Valid only now that Read has returned false; it yields the status that explains why the stream
  // ended.
  grpc::Status status = stream->rw->Finish();
  if (impl.stopping()) {
    // Closed by the driver's own stop: the expected end, not a failure.
    logging::WithContext(wctx).Infof("{}: stream随驱动停止关闭", text.prefix);
    return common::Ok();
  }
  // A stream that the platform ended with an OK status still counts as a failure here, reported as
  // EOF, because the session needs it open.
  common::Error err = status.ok() ? common::Error::Eof() : GrpcError(status);
  if (!closed) {
    WithPlatformAddress(logging::WithContext(logging::NewErrorContext(wctx, err)))
        .Errorf("{}: stream关闭错误", text.prefix);
  }
  return common::Fail(std::move(err));
}

}  // namespace

// Each thread copies `i` and `ctx` but uses `this` directly, so the caller must join them all
// before the client is destroyed.
std::vector<std::thread> Client::Impl::startSteam(const common::Context& ctx) {
  std::vector<std::thread> workers;
  workers.reserve(kTotalStream);
  for (int i = 0; i < kTotalStream; ++i) {
    workers.emplace_back([this, i, ctx] { StreamWorker(i, ctx); });
  }
  return workers;
}

// Opens the stream, serves it until it ends, waits and opens it again. `ctx` is tested only
// between rounds, so cancelling it does not wake a worker blocked in Read; the connection has to
// be closed too, or joining the worker would hang.
void Client::Impl::StreamWorker(int index, const common::Context& ctx) {
  const StreamText& text = *kStreams[index];
  using Stub = driver::DriverService::Stub;
  // The stream must not end with the session context: it ends when the
  // round closes the connection.
  auto worker_context = [&] {
    // Keeps the context's values but drops its cancellation, so CallScope cannot end the stream
    // through it.
    common::Context wctx = ctx.WithoutCancel();
    // Read anew for each round, so a group set by a configuration push appears in the logs from
    // the next opening on.
    if (std::string group = GroupID(); !group.empty())
      wctx = logging::NewGroupContext(wctx, std::move(group));
    return logging::NewModuleContext(wctx, text.module);
  };
  // Not open yet: the health check gives it one check period to open.
  StreamStarting(index);
  while (!ctx.Done()) {
    common::Context wctx = worker_context();
    logging::WithContext(wctx).Infof("{}: 启动stream", text.prefix);

    common::Status s;
    switch (index) {
      case 0: {
        using S = Stream<driver::SchemaResult, driver::SchemaRequest>;
        s = Serve<driver::SchemaResult, driver::SchemaRequest>(
            *this, text, wctx, [](Stub& stub, grpc::ClientContext* c) { return stub.SchemaStream(c); },
            [this, &text](std::shared_ptr<S> stream, driver::SchemaRequest req) {
              // Handing the work to the pool frees the worker to receive the next request at once.
              // Replies may therefore leave in another order than the requests came; the copied
              // `request` value is what pairs them.
              pool_.Post([this, &text, stream, req = std::move(req)] {
                auto [rctx, done] = RequestContext();
                rctx = logging::NewModuleContext(rctx, text.module);
                GrpcResult result = Invoke([&] { return ToGrpcResult(driver_.Schema(rctx, app_)); });
                driver::SchemaResult out;
                out.set_request(req.request());
                out.set_message(EncodeGrpcResult(result));
                Reply(*stream, out, text, rctx);
                // Called last because the reply's error log still uses `rctx`.
                done();
              });
            });
        break;
      }
      case 1: {
        using S = Stream<driver::StartResult, driver::StartRequest>;
        s = Serve<driver::StartResult, driver::StartRequest>(
            *this, text, wctx, [](Stub& stub, grpc::ClientContext* c) { return stub.StartStream(c); },
            [this, &text, &wctx](std::shared_ptr<S> stream, driver::StartRequest req) {
              // Applied here, before the next push is received, so that pushes
              // change the tables in the order they arrive.
              auto inst = DecodeInstance(req.config());
              // Answered straight from the receiving thread: no task is posted, the driver is not
              // started, and the log level, group and tables stay as they were.
              if (!inst) {
                driver::StartResult out;
                out.set_request(req.request());
                out.set_message(EncodeGrpcResult(FailResult(inst.error())));
                if (auto sent = stream->Send(out); !sent) {
                  logging::WithContext(logging::NewErrorContext(wctx, sent.error()))
                      .Errorf("{}", kStartDecodeSendFail);
                }
                return;
              }
              // An absent setting leaves the level alone; true selects debug and false goes back
              // to info.
              if (inst->Debug) logging::SetLevel(*inst->Debug ? logging::DebugLevel : logging::InfoLevel);
              // An empty group in the push keeps the one set earlier rather than clearing it.
              if (!inst->GroupId.empty()) SetGroupID(inst->GroupId);
              // Done before the task is posted, so the driver's Start already finds the new
              // tables.
              tables_->Replace(DeviceTablesOf(*inst));
              pool_.Post([this, &text, stream, req = std::move(req)] {
                auto [rctx, done] = RequestContext();
                rctx = logging::NewModuleContext(rctx, text.module);
                // The driver gets the configuration as received, not the decoded `inst`, so it
                // parses its own settings from the same bytes.
                GrpcResult result =
                    Invoke([&] { return ToGrpcResult(driver_.Start(rctx, app_, ToBytes(req.config()))); });
                // A failed start is reported to the platform but does not mark the client
                // configured.
                if (result.Code == 200) {
                  Configured();
                  MarkConfigured();
                }
                driver::StartResult out;
                out.set_request(req.request());
                out.set_message(EncodeGrpcResult(result));
                Reply(*stream, out, text, rctx);
                done();
              });
            });
        break;
      }
      case 2:
      case 3: {
        using S = Stream<driver::RunResult, driver::RunRequest>;
        // Commands and tag writes share their message types, so one case serves both; only the
        // stub method and the driver method differ.
        const bool write_tag = index == 3;
        auto open = [write_tag](Stub& stub, grpc::ClientContext* c) {
          return write_tag ? stub.WriteTagStream(c) : stub.RunStream(c);
        };
        s = Serve<driver::RunResult, driver::RunRequest>(
            *this, text, wctx, open,
            [this, &text, write_tag](std::shared_ptr<S> stream, driver::RunRequest req) {
              pool_.Post([this, &text, write_tag, stream, req = std::move(req)] {
                auto [rctx, done] = RequestContext();
                // Table and device ids go into the logging context, so what the driver logs with
                // it can be traced to the command.
                rctx = logging::NewTDMContext(rctx, req.tableid(), req.id(), text.module);
                Command cmd{req.tableid(), req.id(), req.serialno(), ToBytes(req.command())};
                GrpcResult result = Invoke([&] {
                  return ToGrpcResult(write_tag ? driver_.WriteTag(rctx, app_, cmd)
                                                : driver_.Run(rctx, app_, cmd));
                });
                driver::RunResult out;
                out.set_request(req.request());
                out.set_message(EncodeGrpcResult(result));
                Reply(*stream, out, text, rctx);
                done();
              });
            });
        break;
      }
      case 4: {
        using S = Stream<driver::BatchRunResult, driver::BatchRunRequest>;
        s = Serve<driver::BatchRunResult, driver::BatchRunRequest>(
            *this, text, wctx, [](Stub& stub, grpc::ClientContext* c) { return stub.BatchRunStream(c); },
            [this, &text](std::shared_ptr<S> stream, driver::BatchRunRequest req) {
              pool_.Post([this, &text, stream, req = std::move(req)] {
                auto [rctx, done] = RequestContext();
                // Carries the table alone, since one batch names several ids.
                rctx = logging::NewTableContext(logging::NewModuleContext(rctx, text.module), req.tableid());
                BatchCommand cmd{req.tableid(), std::vector<std::string>(req.id().begin(), req.id().end()),
                                 req.serialno(), ToBytes(req.command())};
                GrpcResult result = Invoke([&] { return ToGrpcResult(driver_.BatchRun(rctx, app_, cmd)); });
                driver::BatchRunResult out;
                out.set_request(req.request());
                out.set_message(EncodeGrpcResult(result));
                Reply(*stream, out, text, rctx);
                done();
              });
            });
        break;
      }
      // The same message type travels both ways: `data` holds the input in a request and the
      // encoded result in a reply.
      case 5: {
        using S = Stream<driver::Debug, driver::Debug>;
        s = Serve<driver::Debug, driver::Debug>(
            *this, text, wctx, [](Stub& stub, grpc::ClientContext* c) { return stub.DebugStream(c); },
            [this, &text](std::shared_ptr<S> stream, driver::Debug req) {
              pool_.Post([this, &text, stream, req = std::move(req)] {
                auto [rctx, done] = RequestContext();
                rctx = logging::NewModuleContext(rctx, text.module);
                GrpcResult result =
                    Invoke([&] { return ToGrpcResult(driver_.Debug(rctx, app_, ToBytes(req.data()))); });
                driver::Debug out;
                out.set_request(req.request());
                out.set_data(EncodeGrpcResult(result));
                Reply(*stream, out, text, rctx);
                done();
              });
            });
        break;
      }
      // Index 6, the last stream; being the default, it would also take any index added without a
      // case of its own.
      default: {
        using S = Stream<driver::HttpProxyResult, driver::HttpProxyRequest>;
        s = Serve<driver::HttpProxyResult, driver::HttpProxyRequest>(
            *this, text, wctx, [](Stub& stub, grpc::ClientContext* c) { return stub.HttpProxyStream(c); },
            [this, &text](std::shared_ptr<S> stream, driver::HttpProxyRequest req) {
              pool_.Post([this, &text, stream, req = std::move(req)] {
                auto [rctx, done] = RequestContext();
                rctx = logging::NewModuleContext(rctx, text.module);
                GrpcResult result;
                std::map<std::string, std::vector<std::string>> headers;
                common::Status decoded;
                // No headers is a valid request: decoding is skipped and the driver gets an empty
                // map.
                if (!req.headers().empty()) {
                  if (auto h = DecodeProxyHeaders(req.headers())) {
                    headers = std::move(*h);
                  } else {
                    // Recorded instead of returned, so that the common code below still sends a
                    // reply and calls `done`.
                    decoded = common::Fail(common::Errorf("httpProxy流错误:{}", h.error().text()));
                  }
                }
                // With undecodable headers the driver is not called; the decoding error itself
                // becomes the result.
                if (!decoded) {
                  result = FailResult(decoded.error());
                } else {
                  result = Invoke([&] {
                    return ToGrpcResult(
                        driver_.HttpProxy(rctx, app_, req.type(), headers, ToBytes(req.data())));
                  });
                }
                driver::HttpProxyResult out;
                out.set_request(req.request());
                out.set_data(EncodeGrpcResult(result));
                Reply(*stream, out, text, rctx);
                done();
              });
            });
        break;
      }
    }
    // A stream that could not open because the driver is stopping is no failure either.
    if (!s && !stopping())
      WithPlatformAddress(logging::WithContext(logging::NewErrorContext(wctx, s.error())))
          .Errorf("{}: stream创建错误", text.prefix);
    // Applies after every round, failed or not, so an unreachable platform is not dialled in a
    // tight loop. The result can be ignored: a cancelled `ctx` cuts the wait short and the loop
    // condition then ends the worker.
    SleepFor(ctx, Cfg().DriverGrpc.WaitTime);
  }
  logging::WithContext(worker_context()).Infof("{}: 通过上下文关闭stream检查", text.prefix);
}

}  // namespace runtime
