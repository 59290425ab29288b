// The connection's life: its thread, the dial-serve-retry loop, closing, and
// the requests that wait for the broker's answer.
#include "mqtt_connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <random>

#include "logging/logger.h"
#include "mq/topic.h"
#include "mqtt_internal.h"
#include "mqtt_tls.h"

namespace mq::mqtt {

namespace {

// Protocol level 3 refuses an empty client identifier: such a client names itself.
std::string RandomClientId() {
  std::random_device rd;
  return fmt::format("jt808-{:08x}{:08x}", rd(), rd());
}

}  // namespace

Connection::Connection(const MQTTConfig& config, detail::PublishDeadlines& deadlines, ConnectionEvents events)
    : config_(config),
      version_(static_cast<Version>(std::clamp<std::uint32_t>(config.ProtocolVersion, 3, 5))),
      qos_(std::clamp(config.Qos, 0, 2)),
      keep_alive_(std::min<std::uint32_t>(config.KeepAlive, 0xffff)),
      client_id_(version_ == Version::k31 ? RandomClientId() : std::string()),
      will_topic_(config.Will ? JoinTopic(config.Will->Topic, "/") : std::string()),
      deadlines_(deadlines),
      events_(std::move(events)),
      token_(std::make_shared<GatherToken>()),
      gather_max_(std::chrono::milliseconds(config.GatherWindow)),
      mean_gap_(4 * gather_max_) {
  token_->conn = this;
}

Connection::~Connection() {
  Close();
  if (!thread_.joinable()) return;
  if (OnOwnThread()) {
    // Destroyed from its own handler: nothing can wait for the thread here.
    thread_.detach();
  } else {
    thread_.join();
  }
}

common::Status Connection::Start() {
  if (config_.Will && (will_topic_.empty() || will_topic_.size() > 0xffff || config_.Will->Payload.size() > 0xffff))
    return common::Fail(MqttError("the will needs a topic, and a topic and payload of at most 65,535 bytes"));
  if (config_.TLS.Enable) {
#ifdef JT808_HAVE_OPENSSL
    auto context = MakeTlsContext(config_.TLS);
    if (!context) return common::Fail(std::move(context).error());
    tls_context_ = std::move(*context);
    if (config_.TLS.InsecureSkipVerify)
      logging::Warnf("MQTT TLS: insecureSkipVerify is set: the broker's certificate is not verified (for tests only)");
#else
    return common::Fail(MqttError("TLS is not available in this build"));
#endif
  }
  asio::co_spawn(io_, Run(), [this](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logging::Errorf("MQTT client stopped: {}", ex.what());
      SetFirst(common::Fail(MqttError(ex.what())));
    }
  });
  auto first = first_.get_future();
  thread_ = std::thread([this] {
    thread_id_ = std::this_thread::get_id();
    try {
      io_.run();
    } catch (const std::exception& e) {
      logging::Errorf("MQTT client stopped: {}", e.what());
      SetFirst(common::Fail(MqttError(e.what())));
    }
  });
  const common::Status st = first.get();
  if (!st) Close();
  return st;
}

void Connection::SetFirst(common::Status st) {
  if (!first_set_.exchange(true)) first_.set_value(std::move(st));
}

asio::awaitable<void> Connection::Run() {
  auto backoff = std::chrono::duration_cast<Clock::duration>(kMinRetry);
  bool first = true;
  std::string last_failure;
  while (true) {
    common::Status st = co_await Dial();
    if (first && !st) {
      SetFirst(std::move(st));
      co_return;
    }
    first = false;
    if (st) {
      backoff = kMinRetry;
      last_failure.clear();
      Connected();
      Lose(co_await Serve());
    } else if (st.error().text() != last_failure) {
      // Once per cause: a broker that stays unreachable is not logged at every retry.
      last_failure = st.error().text();
      logging::Errorf("MQTT reconnect failed: {}", last_failure);
    }
    {
      std::lock_guard lock(mu_);
      if (closing_) co_return;
    }
    retry_timer_.expires_after(backoff);
    co_await retry_timer_.async_wait(kTuple);
    if (!st) backoff = std::min<Clock::duration>(backoff * 2, kMaxRetry);
  }
}

void Connection::Connected() {
  const auto now = Clock::now();
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    connected_ = true;
#ifdef JT808_HAVE_OPENSSL
    const bool direct = !tls_;
#else
    const bool direct = true;
#endif
    if (direct) {
      // Publishing threads send on the handle without waiting for the socket
      // (see FlushLocked); Windows needs the socket itself non-blocking for that.
      std::error_code ec;
      socket_.non_blocking(true, ec);
      fd_ = socket_.native_handle();
    }
    queued_ = sent_ = 0;
    window_ = receive_maximum_ > 0 ? receive_maximum_ : 0xffff;
    if (qos_ == 2 && version_ != Version::k5) window_ = std::min(window_, kQos2Window);
    in_window_ = 0;
    unanswered_ = 0;
    next_expiry_ = Clock::time_point::max();
    max_packet_ = connack_max_packet_;
    last_send_ = now;
    gen = gen_;
    // The broker forgot the subscriptions with the last session: they are
    // made again before anyone is told of the connection, so that what an
    // observer publishes reaches the broker after them (and the retained
    // messages they bring arrive before anything it publishes).
    for (const auto& [filter, qos] : subscriptions_) {
      const std::uint16_t id = NextIdLocked();
      auto w = std::make_shared<AckWait>();
      w->resubscribe = filter;
      requests_.emplace(id, std::move(w));
      const std::size_t before = out_.size();
      EncodeSubscribe(out_, version_, id, filter, qos);
      queued_ += out_.size() - before;
    }
    FlushLocked();
  }
  ping_outstanding_ = false;
  ping_unwritten_ = false;
  last_receive_ = now;
  if (keep_alive_now_ > 0) ArmKeepAlive(gen, now + std::chrono::seconds(keep_alive_now_));
  events_.connected();
  SetFirst(common::Ok());
}

void Connection::Close() {
  if (closed_.exchange(true)) return;
  // On its own thread (from a handler) nothing would make progress while
  // this waited: it only stops the loop, which ends once the handler returns.
  const bool own = OnOwnThread();
  if (thread_.joinable()) {
    std::unique_lock lock(mu_);
    closing_ = true;
    FlushLocked();  // what loop threads gathered and have not written yet
    if (!own) idle_cv_.wait_for(lock, kCloseWait, [this] { return !connected_ || IdleLocked(); });
    if (connected_) {
      const std::size_t before = out_.size();
      EncodeDisconnect(out_, version_);
      queued_ += out_.size() - before;
      FlushLocked();
      if (!own) idle_cv_.wait_for(lock, kCloseWait, [this] { return !connected_ || !writing_; });
    }
    lock.unlock();
    io_.stop();
    if (!own) thread_.join();
  }
  {
    // A loop thread writing what it gathered from now on fails its publishes.
    std::lock_guard lock(token_->mu);
    token_->conn = nullptr;
  }
  Waiting waiting;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    connected_ = false;
    fd_ = kNoSocket;
    ++gen_;
    // The thread has ended, or this is the thread, which alone uses the socket.
    std::error_code ec;
    socket_.close(ec);
    waiting = TakeWaitingLocked();
  }
  waiting.Fail(common::Error("publish: connector closed"), MqttError("connector closed"));
}

common::Status Connection::Request(const char* what,
                                   const std::function<void(std::string&, std::uint16_t)>& encode) {
  auto w = std::make_shared<AckWait>();
  std::uint16_t id;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return common::Fail(MqttError("not connected"));
    id = NextIdLocked();
    requests_.emplace(id, w);
    const std::size_t before = out_.size();
    encode(out_, id);
    queued_ += out_.size() - before;
    FlushLocked();
  }
  std::unique_lock lock(w->mu);
  if (!w->cv.wait_for(lock, std::chrono::seconds(config_.ConnectTimeout),
                      [&] { return w->result.has_value(); })) {
    lock.unlock();
    std::lock_guard state(mu_);
    requests_.erase(id);
    return common::Fail(MqttError(fmt::format("{}: no answer within {} s", what, config_.ConnectTimeout)));
  }
  return std::move(*w->result);
}

common::Status Connection::Subscribe(std::string_view filter, int qos) {
  qos = std::clamp(qos, 0, 2);
  // Kept as soon as it is sent (under mu_), so that a reconnect from then on makes it again.
  auto st = Request("subscribe", [&](std::string& out, std::uint16_t id) {
    subscriptions_.insert_or_assign(std::string(filter), qos);
    EncodeSubscribe(out, version_, id, filter, qos);
  });
  if (!st) {
    std::lock_guard lock(mu_);
    if (auto it = subscriptions_.find(filter); it != subscriptions_.end()) subscriptions_.erase(it);
  }
  return st;
}

common::Status Connection::Unsubscribe(std::string_view filter) {
  std::optional<int> had;
  auto st = Request("unsubscribe", [&](std::string& out, std::uint16_t id) {
    if (auto it = subscriptions_.find(filter); it != subscriptions_.end()) {
      had = it->second;
      subscriptions_.erase(it);
    }
    EncodeUnsubscribe(out, version_, id, filter);
  });
  if (!st && had) {
    // Still subscribed as far as the caller knows: made again on the next connection.
    std::lock_guard lock(mu_);
    subscriptions_.try_emplace(std::string(filter), *had);
  }
  return st;
}

}  // namespace mq::mqtt
