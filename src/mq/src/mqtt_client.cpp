#include "mq/mqtt_client.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "close_link.h"
#include "logging/logger.h"
#include "mq/topic.h"
#include "mqtt_wire.h"
#include "observers.h"
#include "publish_deadline.h"
#include "worker.h"

namespace mq {

std::string MQTTConfig::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr int kSubscribeQos = 0;
constexpr auto kCloseWait = std::chrono::milliseconds(250);
constexpr auto kMinRetry = std::chrono::seconds(1);
constexpr auto kMaxRetry = std::chrono::seconds(600);
constexpr auto kPingWait = std::chrono::seconds(10);
// What may wait for the socket or for the broker's acknowledgement; past
// either bound a publish fails at once rather than queueing without end.
constexpr std::size_t kMaxWaiting = 10'000;
constexpr std::size_t kMaxPendingBytes = std::size_t{64} << 20;
// The largest packet taken from the broker (the connector only publishes;
// subscriptions carry small messages).
constexpr std::size_t kMaxIncomingPacket = std::size_t{16} << 20;
// QoS 2 publishes sent and not yet completed, at protocol levels that cannot
// say how many the broker takes: brokers drop QoS 2 publishes past their
// quota (mosquitto's default is 20) even though they acknowledge them.
constexpr std::uint16_t kQos2Window = 10;
// Output buffers grown beyond this by a burst are given back once empty.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

common::Error MqttError(std::string_view what) { return common::Error(fmt::format("MQTT error: {}", what)); }

// Protocol level 3 refuses an empty client identifier: such a client names itself.
std::string RandomClientId() {
  std::random_device rd;
  return fmt::format("jt808-{:08x}{:08x}", rd(), rd());
}

struct Subscription {
  int split_n;
  Handler handler;
};

// A subscribe or unsubscribe waiting for the broker's answer.
struct AckWait {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<common::Status> result;
  void Set(common::Status st) {
    {
      std::lock_guard lock(mu);
      if (!result) result = std::move(st);
    }
    cv.notify_all();
  }
};

// A QoS 0 publish whose bytes the kernel has not all taken yet: done once the
// connection's byte count passes `end`.
struct Unsent {
  std::uint64_t end;
  PublishDone done;
};

class MQTTClient final : public MQ {
 public:
  MQTTClient(const MQTTConfig& config, std::chrono::milliseconds publish_timeout)
      : config_(config),
        version_(static_cast<mqtt::Version>(std::clamp<std::uint32_t>(config.ProtocolVersion, 3, 5))),
        qos_(std::clamp(config.Qos, 0, 2)),
        keep_alive_(std::min<std::uint32_t>(config.KeepAlive, 0xffff)),
        client_id_(version_ == mqtt::Version::k31 ? RandomClientId() : std::string()),
        deadlines_(publish_timeout) {}
  ~MQTTClient() override {
    close_link_.Detach();
    Close();
  }

  common::Status Connect();
  void Close();
  std::function<void()> CloseFunction() const { return close_link_.Function(); }

  void Callback(std::shared_ptr<mq::Callback> cb) override { observers_.Add(std::move(cb)); }
  common::Status Consume(const common::Context& ctx, const std::vector<std::string>& topic_params,
                         int split_n, Handler handler) override;
  common::Status Publish(const common::Context& ctx, const std::vector<std::string>& topic_params,
                         common::ByteView payload) override;
  void PublishAsync(const common::Context& ctx, std::vector<std::string> topic_params, std::string payload,
                    PublishDone done) override;
  common::Status UnSubscription(const common::Context& ctx,
                                const std::vector<std::string>& topic_params) override;

 private:
  // The client's thread: dialling, reading, writing what callers could not, keep-alive.
  asio::awaitable<void> Run();
  asio::awaitable<common::Status> Dial();
  asio::awaitable<common::Status> Handshake(const bool& timed_out);
  asio::awaitable<std::string> Serve();
  void Connected();
  void Lose(const std::string& cause);
  void StartWrite(std::uint64_t gen);
  void OnWritten(std::uint64_t gen, std::error_code ec, std::size_t n);
  std::optional<std::string> OnPacket(const mqtt::Packet& p);
  void OnMessage(const mqtt::Packet& p);
  void Acknowledged(std::uint16_t id, common::Status st);
  void ArmKeepAlive(std::uint64_t gen, Clock::time_point at);
  void OnKeepAlive(std::uint64_t gen);
  void SetFirst(common::Status st);

  // Any thread, under mu_.
  void FlushLocked();
  void ReleaseHeldLocked();
  std::uint16_t NextIdLocked();
  bool IdleLocked() const { return !writing_ && out_.empty() && unsent_.empty() && inflight_.empty(); }
  void Send(const common::Context& ctx, std::span<const std::string> segments,
            std::span<const std::uint8_t> payload, PublishDone done);
  common::Status Request(const char* what, const std::function<void(std::string&, std::uint16_t)>& encode);

  const MQTTConfig config_;
  const mqtt::Version version_;
  const int qos_;
  const std::uint32_t keep_alive_;
  const std::string client_id_;
  detail::CloseLink close_link_{[this] { Close(); }};
  detail::Observers observers_;
  std::shared_mutex subs_mu_;
  std::map<std::string, std::shared_ptr<const Subscription>, std::less<>> subs_;
  std::atomic<bool> closed_{false};

  std::promise<common::Status> first_;
  std::atomic<bool> first_set_{false};

  // The connection's state shared by the publishing threads and the client's thread.
  std::mutex mu_;
  std::condition_variable idle_cv_;
  bool connected_ = false;
  bool closing_ = false;
  int fd_ = -1;
  std::uint64_t gen_ = 0;  // which connection; advanced when one is lost
  // Bytes waiting to go out; while a write is under way (writing_) it runs
  // from writing_buf_ and new bytes gather in out_ for the next one.
  std::string out_;
  std::string writing_buf_;
  std::size_t write_from_ = 0;
  bool writing_ = false;
  std::uint64_t queued_ = 0;  // bytes appended on this connection
  std::uint64_t sent_ = 0;    // of which the kernel took
  Clock::time_point last_send_{};
  std::deque<Unsent> unsent_;
  std::unordered_map<std::uint16_t, PublishDone> inflight_;
  // QoS 1 and 2: how many may be sent unacknowledged (the broker's quota), how
  // many are, and the encoded publishes waiting for room, in order.
  std::uint16_t window_ = 0xffff;
  std::uint16_t in_window_ = 0;
  std::string held_;
  std::size_t held_head_ = 0;
  std::deque<std::size_t> held_sizes_;
  std::unordered_map<std::uint16_t, std::shared_ptr<AckWait>> requests_;
  std::uint16_t next_id_ = 0;

  // Observers run here, never on the client's thread, so that they may subscribe and wait.
  detail::Worker events_;
  // Bounds every publish that has to wait for the socket or for its acknowledgement.
  detail::PublishDeadlines deadlines_;

  // The client's thread alone touches these (the publishing threads use fd_).
  asio::io_context io_{1};
  tcp::socket socket_{io_};
  tcp::resolver resolver_{io_};
  asio::steady_timer dial_timer_{io_};
  asio::steady_timer retry_timer_{io_};
  asio::steady_timer keep_alive_timer_{io_};
  asio::steady_timer ping_timer_{io_};
  std::uint64_t dial_seq_ = 0;
  std::uint16_t receive_maximum_ = 0;  // from the last CONNACK
  bool ping_outstanding_ = false;
  std::vector<std::uint8_t> rbuf_;
  std::size_t rhave_ = 0;
  std::vector<PublishDone> completed_;
  std::thread thread_;
};

common::Status MQTTClient::Connect() {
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

void MQTTClient::SetFirst(common::Status st) {
  if (!first_set_.exchange(true)) first_.set_value(std::move(st));
}

asio::awaitable<void> MQTTClient::Run() {
  auto backoff = std::chrono::duration_cast<Clock::duration>(kMinRetry);
  bool first = true;
  while (true) {
    common::Status st = co_await Dial();
    if (first && !st) {
      SetFirst(std::move(st));
      co_return;
    }
    first = false;
    if (st) {
      backoff = kMinRetry;
      Connected();
      Lose(co_await Serve());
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

asio::awaitable<common::Status> MQTTClient::Dial() {
  const std::uint64_t seq = ++dial_seq_;
  auto timed_out = std::make_shared<bool>(false);
  dial_timer_.expires_after(std::chrono::seconds(config_.ConnectTimeout));
  dial_timer_.async_wait([this, seq, timed_out](std::error_code ec) {
    if (ec || seq != dial_seq_) return;
    *timed_out = true;
    resolver_.cancel();
    socket_.close(ec);
  });
  common::Status st = co_await Handshake(*timed_out);
  ++dial_seq_;
  dial_timer_.cancel();
  if (!st) {
    std::error_code ec;
    socket_.close(ec);
  }
  co_return st;
}

asio::awaitable<common::Status> MQTTClient::Handshake(const bool& timed_out) {
  auto failed = [&](std::string_view step, std::error_code ec) {
    return common::Fail(MqttError(timed_out
                                      ? fmt::format("connect timed out after {} s", config_.ConnectTimeout)
                                      : fmt::format("{}: {}", step, ec.message())));
  };

  auto [rec, endpoints] =
      co_await resolver_.async_resolve(config_.Host, std::to_string(config_.Port), kTuple);
  if (rec) co_return failed("resolve " + config_.Host, rec);
  std::error_code ec;
  socket_.close(ec);
  auto [cec, ep] = co_await asio::async_connect(socket_, endpoints, kTuple);
  if (cec) co_return failed("connect", cec);
  socket_.set_option(tcp::no_delay(true), ec);

  std::string hello;
  mqtt::EncodeConnect(hello, {version_, client_id_, config_.Username, config_.Password,
                              static_cast<std::uint16_t>(keep_alive_)});
  auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(hello), kTuple);
  if (wec) co_return failed("send CONNECT", wec);

  rbuf_.resize(4096);
  rhave_ = 0;
  while (true) {
    mqtt::Packet p;
    std::size_t used = 0;
    std::string why;
    const auto r = mqtt::Decode({rbuf_.data(), rhave_}, version_, kMaxIncomingPacket, p, used, &why);
    if (r == mqtt::DecodeResult::kMalformed) co_return common::Fail(MqttError("bad CONNACK: " + why));
    if (r == mqtt::DecodeResult::kPacket) {
      if (p.type != mqtt::PacketType::kConnack)
        co_return common::Fail(MqttError("no CONNACK from the broker"));
      if (p.code != 0)
        co_return common::Fail(MqttError("connect refused: " + mqtt::ConnackReason(version_, p.code)));
      receive_maximum_ = p.receive_maximum;
      std::copy(rbuf_.begin() + used, rbuf_.begin() + rhave_, rbuf_.begin());
      rhave_ -= used;
      co_return common::Ok();
    }
    if (rhave_ == rbuf_.size()) rbuf_.resize(rbuf_.size() * 2);
    auto [rdec, n] =
        co_await socket_.async_read_some(asio::buffer(rbuf_.data() + rhave_, rbuf_.size() - rhave_), kTuple);
    if (rdec) co_return failed("read CONNACK", rdec);
    rhave_ += n;
  }
}

void MQTTClient::Connected() {
  const auto now = Clock::now();
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    connected_ = true;
    fd_ = socket_.native_handle();
    queued_ = sent_ = 0;
    window_ = receive_maximum_ > 0 ? receive_maximum_ : 0xffff;
    if (qos_ == 2 && version_ != mqtt::Version::k5) window_ = std::min(window_, kQos2Window);
    in_window_ = 0;
    last_send_ = now;
    gen = gen_;
  }
  ping_outstanding_ = false;
  if (keep_alive_ > 0) ArmKeepAlive(gen, now + std::chrono::seconds(keep_alive_));
  events_.Post([this] {
    logging::Infof("MQTT 已连接");
    observers_.NotifyConnect(*this);
    // The first connection is reported only now, so that it never reaches
    // observers registered after the constructor returned.
    SetFirst(common::Ok());
  });
}

asio::awaitable<std::string> MQTTClient::Serve() {
  while (true) {
    std::size_t off = 0;
    while (true) {
      mqtt::Packet p;
      std::size_t used = 0;
      std::string why;
      const auto r =
          mqtt::Decode({rbuf_.data() + off, rhave_ - off}, version_, kMaxIncomingPacket, p, used, &why);
      if (r == mqtt::DecodeResult::kNeedMore) break;
      if (r == mqtt::DecodeResult::kMalformed) co_return "malformed packet from the broker: " + why;
      if (auto cause = OnPacket(p)) co_return *cause;
      off += used;
    }
    std::copy(rbuf_.begin() + off, rbuf_.begin() + rhave_, rbuf_.begin());
    rhave_ -= off;
    if (rhave_ == rbuf_.size()) rbuf_.resize(rbuf_.size() * 2);
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(rbuf_.data() + rhave_, rbuf_.size() - rhave_), kTuple);
    if (ec == asio::error::eof) co_return "connection closed by the broker";
    if (ec) co_return ec.message();
    rhave_ += n;
  }
}

// Ends the connection (once, whoever notices first): everything waiting on it fails.
void MQTTClient::Lose(const std::string& cause) {
  std::deque<Unsent> unsent;
  std::unordered_map<std::uint16_t, PublishDone> inflight;
  std::unordered_map<std::uint16_t, std::shared_ptr<AckWait>> requests;
  bool closing;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return;
    connected_ = false;
    closing = closing_;
    ++gen_;
    fd_ = -1;
    std::error_code ec;
    socket_.close(ec);
    writing_ = false;
    out_.clear();
    writing_buf_.clear();
    unsent.swap(unsent_);
    inflight.swap(inflight_);
    requests.swap(requests_);
    held_.clear();
    held_head_ = 0;
    held_sizes_.clear();
    in_window_ = 0;
  }
  idle_cv_.notify_all();
  keep_alive_timer_.cancel();
  ping_timer_.cancel();
  const common::Error why = MqttError("connection lost: " + cause);
  for (auto& u : unsent) u.done(common::Fail(why));
  for (auto& [id, done] : inflight) done(common::Fail(why));
  for (auto& [id, w] : requests) w->Set(common::Fail(why));
  if (closing) return;
  events_.Post([this, cause] {
    logging::Errorf("MQTT Lost错误: {}", cause);
    observers_.NotifyLost(*this);
  });
}

void MQTTClient::FlushLocked() {
  if (writing_ || out_.empty() || !connected_) return;
  last_send_ = Clock::now();
  const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n > 0) sent_ += static_cast<std::uint64_t>(n);
  if (n == static_cast<ssize_t>(out_.size())) {
    out_.clear();
    return;
  }
  // The rest goes from the client's thread; a send that failed outright fails
  // there too, and the connection is lost with its error.
  writing_ = true;
  writing_buf_.swap(out_);
  out_.clear();
  write_from_ = n > 0 ? static_cast<std::size_t>(n) : 0;
  asio::post(io_, [this, gen = gen_] { StartWrite(gen); });
}

void MQTTClient::StartWrite(std::uint64_t gen) {
  asio::const_buffer buf;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !writing_) return;
    buf = asio::buffer(writing_buf_.data() + write_from_, writing_buf_.size() - write_from_);
  }
  asio::async_write(socket_, buf, [this, gen](std::error_code ec, std::size_t n) { OnWritten(gen, ec, n); });
}

void MQTTClient::OnWritten(std::uint64_t gen, std::error_code ec, std::size_t n) {
  if (ec) {
    bool current;
    {
      std::lock_guard lock(mu_);
      current = gen == gen_;
    }
    if (current) Lose(ec.message());
    return;
  }
  bool more = false;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_) return;
    sent_ += n;
    while (!unsent_.empty() && unsent_.front().end <= sent_) {
      completed_.push_back(std::move(unsent_.front().done));
      unsent_.pop_front();
    }
    writing_buf_.clear();
    if (writing_buf_.capacity() > kKeptCapacity) writing_buf_.shrink_to_fit();
    if (out_.empty()) {
      writing_ = false;
    } else {
      // A burst gathered while the kernel was busy goes out in one write.
      writing_buf_.swap(out_);
      write_from_ = 0;
      more = true;
    }
  }
  if (more) StartWrite(gen);
  idle_cv_.notify_all();
  for (auto& done : completed_) done(common::Ok());
  completed_.clear();
}

std::uint16_t MQTTClient::NextIdLocked() {
  do {
    ++next_id_;
  } while (next_id_ == 0 || inflight_.contains(next_id_) || requests_.contains(next_id_));
  return next_id_;
}

void MQTTClient::Send(const common::Context& ctx, std::span<const std::string> segments,
                      std::span<const std::uint8_t> payload, PublishDone done) {
  std::unique_lock lock(mu_);
  auto fail = [&](const char* what) {
    lock.unlock();
    done(common::Fail(MqttError(what)));
  };
  if (!connected_) return fail("not connected");
  if (unsent_.size() + inflight_.size() >= kMaxWaiting ||
      out_.size() + held_.size() - held_head_ >= kMaxPendingBytes)
    return fail("too many publishes waiting");
  const std::uint16_t id = qos_ > 0 ? NextIdLocked() : 0;
  if (qos_ > 0 && in_window_ >= window_) {
    // The broker's quota is used up: held, encoded, until an acknowledgement makes room.
    const std::size_t before = held_.size();
    if (!mqtt::EncodePublish(held_, version_, segments, payload, qos_, id)) return fail("publish too large");
    held_sizes_.push_back(held_.size() - before);
    inflight_.emplace(id, deadlines_.Arm(ctx, std::move(done)));
    return;
  }
  const std::size_t before = out_.size();
  if (!mqtt::EncodePublish(out_, version_, segments, payload, qos_, id)) return fail("publish too large");
  queued_ += out_.size() - before;
  if (qos_ > 0) ++in_window_;
  const std::uint64_t end = queued_;
  FlushLocked();
  if (qos_ == 0 && sent_ >= end) {
    // In the kernel: done on the caller's thread, with nothing to arm.
    lock.unlock();
    done(common::Ok());
    return;
  }
  // Registered before the lock is released, so that the write's completion or
  // the acknowledgement finds it.
  if (qos_ == 0) {
    unsent_.push_back({end, deadlines_.Arm(ctx, std::move(done))});
  } else {
    inflight_.emplace(id, deadlines_.Arm(ctx, std::move(done)));
  }
}

std::optional<std::string> MQTTClient::OnPacket(const mqtt::Packet& p) {
  using T = mqtt::PacketType;
  auto reply = [this](T type, std::uint16_t id) {
    std::lock_guard lock(mu_);
    const std::size_t before = out_.size();
    mqtt::EncodeAck(out_, type, id);
    queued_ += out_.size() - before;
    FlushLocked();
  };
  const auto refused = [&](const char* what) {
    return common::Fail(MqttError(fmt::format("{} refused: reason code 0x{:02x}", what, p.code)));
  };
  switch (p.type) {
    case T::kPublish:
      OnMessage(p);
      if (p.qos == 1) reply(T::kPuback, p.packet_id);
      if (p.qos == 2) reply(T::kPubrec, p.packet_id);
      return std::nullopt;
    case T::kPubrel:
      reply(T::kPubcomp, p.packet_id);
      return std::nullopt;
    case T::kPubrec:
      if (p.code >= 0x80) {
        Acknowledged(p.packet_id, refused("publish"));
      } else {
        reply(T::kPubrel, p.packet_id);
      }
      return std::nullopt;
    case T::kPuback:
    case T::kPubcomp:
      Acknowledged(p.packet_id, p.code >= 0x80 ? refused("publish") : common::Ok());
      return std::nullopt;
    case T::kSuback:
    case T::kUnsuback: {
      std::shared_ptr<AckWait> w;
      {
        std::lock_guard lock(mu_);
        auto it = requests_.find(p.packet_id);
        if (it == requests_.end()) return std::nullopt;
        w = std::move(it->second);
        requests_.erase(it);
      }
      w->Set(p.code >= 0x80 ? refused(p.type == T::kSuback ? "subscribe" : "unsubscribe") : common::Ok());
      return std::nullopt;
    }
    case T::kPingresp:
      ping_outstanding_ = false;
      ping_timer_.cancel();
      return std::nullopt;
    case T::kDisconnect:
      return fmt::format("disconnected by the broker: reason code 0x{:02x}", p.code);
    default:
      return "unexpected packet from the broker";
  }
}

void MQTTClient::Acknowledged(std::uint16_t id, common::Status st) {
  PublishDone done;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(id);
    if (it == inflight_.end()) return;
    done = std::move(it->second);
    inflight_.erase(it);
    if (in_window_ > 0) --in_window_;
    ReleaseHeldLocked();
    if (IdleLocked()) idle_cv_.notify_all();
  }
  done(std::move(st));
}

// Sends held publishes while the broker's quota has room.
void MQTTClient::ReleaseHeldLocked() {
  if (held_sizes_.empty() || in_window_ >= window_) return;
  const std::size_t before = out_.size();
  while (!held_sizes_.empty() && in_window_ < window_) {
    out_.append(held_, held_head_, held_sizes_.front());
    held_head_ += held_sizes_.front();
    held_sizes_.pop_front();
    ++in_window_;
  }
  if (held_sizes_.empty()) {
    held_.clear();
    held_head_ = 0;
  } else if (held_head_ > held_.size() / 2) {
    // Under steady pressure the buffer never empties: drop what was sent.
    held_.erase(0, held_head_);
    held_head_ = 0;
  }
  queued_ += out_.size() - before;
  FlushLocked();
}

void MQTTClient::OnMessage(const mqtt::Packet& p) {
  std::vector<std::shared_ptr<const Subscription>> matched;
  {
    std::shared_lock lock(subs_mu_);
    for (const auto& [filter, sub] : subs_) {
      if (MatchTopicFilter(filter, p.topic)) matched.push_back(sub);
    }
  }
  if (matched.empty()) return;
  const std::string topic(p.topic);
  const common::Bytes payload(p.payload.begin(), p.payload.end());
  for (const auto& sub : matched) sub->handler(topic, splitN(topic, "/", sub->split_n), payload);
}

void MQTTClient::ArmKeepAlive(std::uint64_t gen, Clock::time_point at) {
  keep_alive_timer_.expires_at(at);
  keep_alive_timer_.async_wait([this, gen](std::error_code ec) {
    if (!ec) OnKeepAlive(gen);
  });
}

// Pings when nothing was sent for the keep-alive period; a ping unanswered
// for kPingWait loses the connection.
void MQTTClient::OnKeepAlive(std::uint64_t gen) {
  const auto period = std::chrono::seconds(keep_alive_);
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !connected_) return;
    if (last_send_ + period > now) {
      const auto at = last_send_ + period;
      ArmKeepAlive(gen, at);
      return;
    }
    const std::size_t before = out_.size();
    mqtt::EncodePingreq(out_);
    queued_ += out_.size() - before;
    FlushLocked();
    last_send_ = now;
  }
  if (!ping_outstanding_) {
    ping_outstanding_ = true;
    ping_timer_.expires_after(kPingWait);
    ping_timer_.async_wait([this, gen](std::error_code ec) {
      if (ec || !ping_outstanding_) return;
      bool current;
      {
        std::lock_guard lock(mu_);
        current = gen == gen_;
      }
      if (current) Lose(fmt::format("no PINGRESP within {} s", kPingWait.count()));
    });
  }
  ArmKeepAlive(gen, now + period);
}

void MQTTClient::Close() {
  if (closed_.exchange(true)) return;
  if (thread_.joinable()) {
    std::unique_lock lock(mu_);
    closing_ = true;
    idle_cv_.wait_for(lock, kCloseWait, [this] { return !connected_ || IdleLocked(); });
    if (connected_) {
      const std::size_t before = out_.size();
      mqtt::EncodeDisconnect(out_, version_);
      queued_ += out_.size() - before;
      FlushLocked();
      idle_cv_.wait_for(lock, kCloseWait, [this] { return !connected_ || !writing_; });
    }
    lock.unlock();
    io_.stop();
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Called from a message handler: the thread ends after it returns.
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  std::deque<Unsent> unsent;
  std::unordered_map<std::uint16_t, PublishDone> inflight;
  std::unordered_map<std::uint16_t, std::shared_ptr<AckWait>> requests;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    connected_ = false;
    fd_ = -1;
    ++gen_;
    std::error_code ec;
    socket_.close(ec);
    unsent.swap(unsent_);
    inflight.swap(inflight_);
    requests.swap(requests_);
  }
  const common::Error why("publish: connector closed");
  for (auto& u : unsent) u.done(common::Fail(why));
  for (auto& [id, done] : inflight) done(common::Fail(why));
  for (auto& [id, w] : requests) w->Set(common::Fail(MqttError("connector closed")));
  events_.Stop();
  deadlines_.Stop();
}

common::Status MQTTClient::Request(const char* what,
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

common::Status MQTTClient::Consume(const common::Context&, const std::vector<std::string>& topic_params,
                                   int split_n, Handler handler) {
  const std::string filter = JoinTopic(topic_params, "/");
  {
    // Registered before subscribing so that the first messages find their handler.
    std::unique_lock lock(subs_mu_);
    subs_[filter] = std::make_shared<const Subscription>(Subscription{split_n, std::move(handler)});
  }
  auto st = Request("subscribe", [&](std::string& out, std::uint16_t id) {
    mqtt::EncodeSubscribe(out, version_, id, filter, kSubscribeQos);
  });
  if (!st) {
    std::unique_lock lock(subs_mu_);
    subs_.erase(filter);
  }
  return st;
}

common::Status MQTTClient::UnSubscription(const common::Context&,
                                          const std::vector<std::string>& topic_params) {
  const std::string filter = JoinTopic(topic_params, "/");
  auto st = Request("unsubscribe", [&](std::string& out, std::uint16_t id) {
    mqtt::EncodeUnsubscribe(out, version_, id, filter);
  });
  if (!st) return st;
  std::unique_lock lock(subs_mu_);
  subs_.erase(filter);
  return common::Ok();
}

common::Status MQTTClient::Publish(const common::Context& ctx, const std::vector<std::string>& topic_params,
                                   common::ByteView payload) {
  // Shared with the completion: the waiter may return while set_value is still unwinding.
  auto result = std::make_shared<std::promise<common::Status>>();
  auto outcome = result->get_future();
  Send(ctx, topic_params, payload, [result](common::Status st) { result->set_value(std::move(st)); });
  return outcome.get();
}

void MQTTClient::PublishAsync(const common::Context& ctx, std::vector<std::string> topic_params,
                              std::string payload, PublishDone done) {
  // Encoded before this returns: the caller's strings may go.
  Send(ctx, topic_params, common::AsBytes(payload), std::move(done));
}

}  // namespace

common::Result<std::pair<std::unique_ptr<MQ>, std::function<void()>>> NewMQTTClient(
    const MQTTConfig& config, std::chrono::milliseconds publish_timeout) {
  auto client = std::make_unique<MQTTClient>(config, publish_timeout);
  if (auto st = client->Connect(); !st) return common::Fail(std::move(st).error());
  auto close = client->CloseFunction();
  return std::make_pair(std::unique_ptr<MQ>(std::move(client)), std::move(close));
}

}  // namespace mq
