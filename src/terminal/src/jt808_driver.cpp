#include "terminal/jt808_driver.h"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <cerrno>
#include <exception>
#include <limits>

#include "common/platform.h"
#include "common/system.h"
#include "jt808/diagnostics.h"
#include "logging/logger.h"
#include "logging/rate_limit.h"
#include "metrics/metrics.h"
#include "runtime/config.h"
#include "runtime/io_thread.h"
#include "runtime/tcp_err_suggest.h"
#include "terminal/device_config.h"
#include "terminal/ids.h"
#include "terminal/message_handler.h"
#include "terminal/models.h"

namespace terminal {

using asio::use_awaitable;
using asio::experimental::as_tuple;

namespace {

// A terminal that vanished without closing (power cut, lost coverage) is found
// after about two minutes of silence: 60 s idle, then 6 probes 10 s apart.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;

void TuneSocket(asio::ip::tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  (void)common::SetKeepAlive(socket.native_handle(), std::chrono::seconds(kKeepAliveIdleSeconds),
                             std::chrono::seconds(kKeepAliveIntervalSeconds), kKeepAliveProbes);
}

// Descriptors kept for what is not a terminal: log files, brokers, the
// platform, attachment files.
constexpr std::size_t kDescriptorReserve = 100;

// The configuration text for a debug line, with every authentication code
// replaced: the platform pushes the codes of registered vehicles.
std::string MaskedConfig(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fmt::format("(不是JSON, {}字节)", text.size());
  std::function<void(nlohmann::json&)> mask = [&mask](nlohmann::json& j) {
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() == "authCode" && it->is_string() && !it->get_ref<const std::string&>().empty()) {
          *it = "xxxxx";
        } else {
          mask(*it);
        }
      }
    } else if (j.is_array()) {
      for (auto& e : j) mask(e);
    }
  };
  mask(doc);
  return doc.dump();
}

// Connections refused for the connection limit: one line a second.
logging::RateLimiter g_refusedLines(1, std::chrono::seconds(1));
// Temporary accept failures (descriptors or memory short): one line a second.
logging::RateLimiter g_acceptFailureLines(1, std::chrono::seconds(1));

}  // namespace

DriverOptions OptionsFromConfig() {
  DriverOptions o;
  o.Host = runtime::Cfg().Server.Host;
  o.Port = runtime::Cfg().Server.Port;
  o.IdleTimeout = runtime::Cfg().Server.IdleTimeout;
  o.AuthTimeout = runtime::Cfg().Server.AuthTimeout;
  o.WriteTimeout = runtime::Cfg().Server.WriteTimeout;
  o.MaxConnections =
      static_cast<std::size_t>(std::max<std::int64_t>(runtime::Cfg().Server.MaxConnections, 0));
  o.IoThreads = static_cast<std::size_t>(std::max(runtime::Cfg().Server.IoThreads, 0));
  if (runtime::Cfg().Driver.Timeout.count() > 0) o.CommandTimeout = runtime::Cfg().Driver.Timeout;
  const auto& a = runtime::Cfg().Attachments;
  o.Attachments.Dir = a.Dir;
  o.Attachments.IdleTimeout = a.IdleTimeout;
  o.Attachments.MaxFileSize = static_cast<std::uint64_t>(std::max<std::int64_t>(a.MaxFileSize, 0));
  o.Attachments.MaxPendingBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(a.MaxPendingBytes, 0));
  return o;
}

JT808Driver::JT808Driver(DriverOptions options)
    : options_(std::move(options)),
      work_(asio::make_work_guard(io_)),
      acceptStrand_(asio::make_strand(io_)),
      acceptor_(acceptStrand_),
      sweepTimer_(acceptStrand_),
      attachments_(std::make_shared<AttachmentStore>(options_.Attachments)) {}

common::Result<std::unique_ptr<JT808Driver>> JT808Driver::Create(DriverOptions options) {
  std::unique_ptr<JT808Driver> d(new JT808Driver(std::move(options)));
  auto st = d->Listen();
  if (!st) return common::Fail(std::move(st).error());
  logging::DefaultRef().Infof("终端监听: 地址={}", d->ListenAddress());
  d->maxConnections_ = d->options_.MaxConnections;
  if (d->maxConnections_ == 0) {
    const std::size_t limit = common::DescriptorLimit();
    d->maxConnections_ = limit > 2 * kDescriptorReserve ? limit - kDescriptorReserve : limit / 2;
  }
  std::size_t threads = d->options_.IoThreads;
  if (threads == 0) {
    // A report's path runs through the broker and the platform as much as
    // through this process: with every core an I/O thread, each thread wakes
    // for fewer events and competes with them. On two cores one thread spends
    // a fifth less CPU per report than two, and carries as many.
    threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  }
  asio::co_spawn(d->acceptStrand_, d->SweepLoop(), asio::detached);
  d->liveToken_ = runtime::SetLiveSessionProvider([raw = d.get()] { return raw->LiveSessions(); });
  for (std::size_t i = 1; i < threads; ++i) {
    d->moreIo_.push_back(std::make_unique<asio::io_context>(1));
    d->moreWork_.push_back(asio::make_work_guard(*d->moreIo_.back()));
  }
  for (std::size_t i = 0; i < threads; ++i) {
    d->homes_.push_back(std::make_unique<runtime::PlatformCallHome>(d->IoOf(i)));
    d->threads_.emplace_back([io = &d->IoOf(i), home = d->homes_[i].get()] {
      // Record updates from this thread go over its own platform connection;
      // under load, the data points it publishes within one gathering window
      // go to the broker in one write.
      runtime::IoThreadScope scope(*home);
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          logging::DefaultRef().Errorf("终端服务线程异常:{}", e.what());
        }
      }
    });
  }
  return d;
}

common::Status JT808Driver::Listen() {
  std::error_code ec;
  asio::ip::tcp::endpoint endpoint;
  if (options_.Port < 0 || options_.Port > 65535) {
    return common::Fail(common::Errorf("listen tcp {}:{}: invalid port", options_.Host, options_.Port));
  }
  const auto port = static_cast<std::uint16_t>(options_.Port);
  if (options_.Host.empty()) {
    endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      // No IPv6 on this host: every IPv4 address then.
      std::error_code ignored;
      acceptor_.close(ignored);
      endpoint = asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port);
      ec.clear();
      acceptor_.open(endpoint.protocol(), ec);
    }
  } else {
    auto address = asio::ip::make_address(options_.Host, ec);
    if (ec)
      return common::Fail(common::Errorf("listen tcp {}:{}: {}", options_.Host, options_.Port, ec.message()));
    endpoint = asio::ip::tcp::endpoint(address, port);
    acceptor_.open(endpoint.protocol(), ec);
  }
  if (!ec) {
    if (auto st = common::SetListenerAddressUse(acceptor_.native_handle()); !st) {
      return common::Fail(
          common::Errorf("listen tcp {}:{}: {}", options_.Host, options_.Port, st.error().text()));
    }
  }
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return common::Fail(common::Errorf("listen tcp {}:{}: {}", options_.Host, options_.Port, ec.message()));
  }
  const auto local = acceptor_.local_endpoint(ec);
  port_ = local.port();
  // "[::]:58081" for every address of both families, "0.0.0.0:58081" for
  // every IPv4 address, else the one address.
  listenAddress_ = local.address().is_v6() ? fmt::format("[{}]:{}", local.address().to_string(), port_)
                                           : fmt::format("{}:{}", local.address().to_string(), port_);
  return {};
}

JT808Driver::~JT808Driver() {
  // The group stops asking first: its callbacks use the tables and sessions.
  if (group_) group_->Attach(nullptr);
  // Let every coroutine end on its own while the io_context and its services
  // are whole: a frame destroyed by the io_context's own destruction would
  // touch timers whose service is already gone.
  runtime::ClearLiveSessionProvider(liveToken_);
  stopping_ = true;
  asio::post(acceptStrand_, [this] {
    std::error_code ignored;
    acceptor_.close(ignored);
    sweepTimer_.cancel();
  });
  {
    std::lock_guard lock(connsMu_);
    for (auto& [raw, weak] : conns_) {
      if (auto c = weak.lock()) c->Close();
    }
  }
  // Their open platform connections would keep the io_contexts busy.
  for (auto& home : homes_) home->Close();
  work_.reset();
  moreWork_.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto allStopped = [this] {
    for (std::size_t i = 0; i < IoCount(); ++i) {
      if (!IoOf(i).stopped()) return false;
    }
    return true;
  };
  while (!allStopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::size_t i = 0; i < IoCount(); ++i) IoOf(i).stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::error_code ignored;
  acceptor_.close(ignored);
}

common::Status JT808Driver::Start(const common::Context& ctx, runtime::App& app,
                                  const common::Bytes& config) {
  auto log = logging::WithContext(ctx);
  // Two pushes at once are applied one after the other, never half of each.
  std::lock_guard lock(startMu_);
  dg_.store(&app);
  log.Infof("服务启动");
  const std::string_view text(reinterpret_cast<const char*>(config.data()), config.size());
  if (log.Enabled(logging::Severity::kDebug)) log.Debugf("解析配置: 配置={}", MaskedConfig(text));
  auto object = models::DecodeReceiveObject(text);
  if (!object) {
    log.ErrorContext(logging::NewErrorContext(common::Context(), object.error()), "解析配置: 配置不正确");
    return common::Fail(object.error());
  }
  auto devices = Models2Devices(*object);
  if (!devices) {
    log.Errorf("转设备数组失败:{}", devices.error().text());
    return common::Fail(devices.error());
  }
  tables_->Install(*devices);
  JoinGroup();
  return ReadRun(ctx, app);
}

common::Status JT808Driver::ReadRun(const common::Context& ctx, runtime::App& app) {
  HandlerDeps deps;
  deps.tables = tables_;
  deps.sessions = sessions_;
  deps.attachments = attachments_;
  deps.idleTimeout = options_.IdleTimeout;
  deps.authTimeout = options_.AuthTimeout;
  deps.platformTimeout = options_.CommandTimeout;
  deps.group = group_;
  deps.decoder.MaxPacketData = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(options_.Attachments.MaxFileSize, std::numeric_limits<std::uint32_t>::max()));
  auto handler = std::make_shared<MessageHandler>(app, std::move(deps));
  // One accept loop serves every push: new connections get the latest
  // handler, the ones already open keep theirs. The request context ends when
  // Start returns; the loop keeps only its values.
  const bool first = loops_.load() == 0;
  if (first) loops_.fetch_add(1);
  asio::post(acceptStrand_, [this, handler, first, ctx = ctx.WithoutCancel()] {
    latest_ = handler;
    latestCtx_ = ctx;
    latestLog_ = logging::WithContext(ctx);
    if (first) asio::co_spawn(acceptStrand_, AcceptLoop(), asio::detached);
  });
  return {};
}

void JT808Driver::Serve(asio::ip::tcp::socket socket) {
  const logging::Logger& log = latestLog_;
  std::size_t open = 0;
  {
    std::lock_guard lock(connsMu_);
    open = conns_.size();
  }
  if (open >= maxConnections_) {
    // Accepted and closed at once, so the listen queue never fills with
    // connections nobody serves and the loop never spins on them.
    if (auto suppressed = g_refusedLines.Allow()) {
      log.Warnf("终端连接数已达上限{},新连接已关闭(另有{}个未记录)", maxConnections_, *suppressed);
    }
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  log.Debugf("Accept 新的TCP连接");
  TuneSocket(socket);
  auto conn = std::make_shared<Connection>(std::move(socket), options_.OutboxLimit, options_.WriteTimeout);
  metrics::ConnectionAccepted();
  {
    std::lock_guard lock(connsMu_);
    conns_.emplace(conn.get(), conn);
  }
  asio::co_spawn(conn->strand(), latest_->HandleConn(latestCtx_, latestLog_, conn, NewConnectUid()),
                 [this, log, raw = conn.get()](std::exception_ptr e) {
                   {
                     std::lock_guard lock(connsMu_);
                     conns_.erase(raw);
                   }
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log.Errorf("终端连接处理异常结束:{}", ex.what());
                   } catch (...) {
                     log.Errorf("终端连接处理异常结束");
                   }
                 });
}

asio::awaitable<void> JT808Driver::AcceptLoop() {
  asio::steady_timer backoff(acceptStrand_);
  for (;;) {
    const logging::Logger log = latestLog_;
    // Connections are spread over the I/O threads in turn.
    asio::io_context& target = IoOf(nextIo_++ % IoCount());
    auto [ec, socket] = co_await acceptor_.async_accept(asio::any_io_executor(target.get_executor()),
                                                        as_tuple(use_awaitable));
    if (ec) {
      if (stopping_.load()) break;
      auto err = runtime::TcpClientErrSuggest(common::Error(ec.message())).second;
      const bool temporary =
          ec.category() == asio::error::get_system_category() && common::IsTemporaryAcceptError(ec.value());
      // A temporary failure repeats at every retry while it lasts: one line a second.
      if (!temporary || g_acceptFailureLines.Allow()) {
        log.WarnContext(logging::NewErrorContext(common::Context(), err), "接收客户端TCP连接. 连接失败");
      }
      if (temporary) {
        // Every connection already served keeps going; new ones wait in the
        // listen queue until descriptors or memory are free again.
        backoff.expires_after(options_.AcceptBackoff);
        co_await backoff.async_wait(as_tuple(use_awaitable));
        continue;
      }
      loops_.fetch_sub(1);
      if (options_.OnListenerFailed) {
        options_.OnListenerFailed(err);
      } else {
        logging::DefaultRef().Fatalf("{}", err.text());
      }
      co_return;
    }
    // Whatever one connection's set-up throws (memory, a socket option),
    // the listener goes on serving the next.
    try {
      Serve(std::move(socket));
    } catch (const std::exception& e) {
      log.Errorf("接收终端连接失败:{}", e.what());
    } catch (...) {
      log.Errorf("接收终端连接失败");
    }
  }
  loops_.fetch_sub(1);
}

asio::awaitable<void> JT808Driver::SweepLoop() {
  while (!stopping_.load()) {
    sweepTimer_.expires_after(options_.SweepPeriod);
    auto [ec] = co_await sweepTimer_.async_wait(as_tuple(use_awaitable));
    if (ec || stopping_.load()) break;
    // Files may be complete while no handler exists yet only in tests; they wait.
    if (latest_) latest_->SweepAttachments(latestCtx_);
  }
}

common::Result<std::string> JT808Driver::Schema(const common::Context&, runtime::App&) {
  return SettingsSchema();
}

common::Status JT808Driver::Stop(const common::Context&, runtime::App&) { return {}; }

common::Result<nlohmann::json> JT808Driver::BatchRun(const common::Context&, runtime::App&,
                                                     const runtime::BatchCommand&) {
  return nlohmann::json();
}

common::Result<nlohmann::json> JT808Driver::WriteTag(const common::Context&, runtime::App&,
                                                     const runtime::Command&) {
  return nlohmann::json();
}

common::Result<nlohmann::json> JT808Driver::Debug(const common::Context&, runtime::App&,
                                                  const common::Bytes&) {
  return nlohmann::json::object();
}

common::Result<nlohmann::json> JT808Driver::HttpProxy(const common::Context&, runtime::App&,
                                                      const std::string&,
                                                      const std::map<std::string, std::vector<std::string>>&,
                                                      const common::Bytes&) {
  return common::Fail("未实现");
}

std::unique_ptr<JT808Driver> NewJT808Driver() {
  // With JSON logs the codec's diagnostic lines become records of the logger
  // (same text, information level), so that every line of the log parses; as
  // text they stay plain lines on standard output.
  if (logging::DefaultRef().format() == logging::Format::kJson) {
    jt808::SetDiagnosticSink(
        [](std::string_view line) { logging::DefaultRef().Log(logging::Severity::kInfo, line); });
  }
  auto driver = JT808Driver::Create(OptionsFromConfig());
  if (!driver) logging::DefaultRef().Fatalf("初始化监听TCP失败:{}", driver.error().text());
  return std::move(*driver);
}

const std::string& SettingsSchema() {
  static const std::string schema = R"schema(({
    "title": "jt808",
    "key": "jt808",
    "model": {
        "type": "object",
        "properties": {
            "settings": {
                "type": "object",
                "title": "设备配置",
                "properties": {
                    "network": {
                        "type": "object",
                        "title": "网络配置",
                        "properties": {
                            "timeout": {
                                "type": "number",
                                "title": "超时时间(s)"
                            }
                        }
                    }
                }
            },
            "tags": {
                "type": "array",
                "title": "数据点",
                "items": {
                    "type": "object",
                    "properties": {
                        "name": {
                            "type": "string",
                            "title": "名称"
                        },
                        "id": {
                            "type": "string",
                            "title": "标识"
                        }
                    },
                    "required": [
                        "name",
                        "id"
                    ]
                }
            },
            "commands": {
                "type": "array",
                "title": "指令",
                "items": {
                    "type": "object",
                    "properties": {
                        "name": {
                            "type": "string",
                            "title": "指令名称"
                        }
                    },
                    "required": [
                        "name"
                    ]
                }
            }
        }
    },
    "device": {
        "type": "object",
        "properties": {
            "settings": {
                "type": "object",
                "title": "设备配置",
                "properties": {
                    "network": {
                        "type": "object",
                        "title": "网络配置",
                        "properties": {
                            "timeout": {
                                "type": "number",
                                "title": "超时时间(s)"
                            }
                        }
                    },
                    "authCode": {
                        "type": "string",
                        "title": "鉴权码"
                    },
                    "registeredVehicle": {
                        "type": "boolean",
                        "title": "车辆是否注册"
                    },
                    "vehicleColor": {
                        "type": "string",
                        "title": "车牌颜色"
                    },
                    "terminalid": {
                        "type": "string",
                        "title": "终端ID"
                    },
                    "mobileNumber": {
                        "type": "string",
                        "title": "SIM卡号"
                    }
                }
            },
            "tags": {
                "type": "array",
                "title": "数据点",
                "items": {
                    "type": "object",
                    "properties": {
                        "name": {
                            "type": "string",
                            "title": "名称"
                        },
                        "id": {
                            "type": "string",
                            "title": "标识"
                        }
                    },
                    "required": [
                        "name",
                        "id"
                    ]
                }
            },
            "commands": {
                "type": "array",
                "title": "指令",
                "items": {
                    "type": "object",
                    "properties": {
                        "name": {
                            "type": "string",
                            "title": "指令名称"
                        }
                    },
                    "required": [
                        "name"
                    ]
                }
            }
        }
    }
}))schema";
  return schema;
}

}  // namespace terminal
