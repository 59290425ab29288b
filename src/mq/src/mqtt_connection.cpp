#include "mqtt_connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>
#include <random>

#include "common/system.h"
#include "logging/logger.h"
#include "loop_thread.h"

namespace mq::mqtt {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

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
// How many publishes a gathering window aims to hold: it lasts as long as
// that many take to come, at most the configured window.
constexpr int kGatherBatch = 25;
// Output buffers grown beyond this by a burst are given back once empty.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

common::Error MqttError(std::string_view what) { return common::Error(fmt::format("MQTT error: {}", what)); }

// Protocol level 3 refuses an empty client identifier: such a client names itself.
std::string RandomClientId() {
  std::random_device rd;
  return fmt::format("jt808-{:08x}{:08x}", rd(), rd());
}

}  // namespace

struct Connection::AckWait {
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

Connection::Connection(const MQTTConfig& config, detail::PublishDeadlines& deadlines, ConnectionEvents events)
    : config_(config),
      version_(static_cast<Version>(std::clamp<std::uint32_t>(config.ProtocolVersion, 3, 5))),
      qos_(std::clamp(config.Qos, 0, 2)),
      keep_alive_(std::min<std::uint32_t>(config.KeepAlive, 0xffff)),
      client_id_(version_ == Version::k31 ? RandomClientId() : std::string()),
      deadlines_(deadlines),
      events_(std::move(events)),
      token_(std::make_shared<GatherToken>()),
      gather_max_(std::chrono::milliseconds(config.GatherWindow)),
      mean_gap_(4 * gather_max_) {
  token_->conn = this;
}

common::Status Connection::Start() {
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

void Connection::SetFirst(common::Status st) {
  if (!first_set_.exchange(true)) first_.set_value(std::move(st));
}

asio::awaitable<void> Connection::Run() {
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

asio::awaitable<common::Status> Connection::Dial() {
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

asio::awaitable<common::Status> Connection::Handshake(const bool& timed_out) {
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
  EncodeConnect(hello, {version_, client_id_, config_.Username, config_.Password,
                        static_cast<std::uint16_t>(keep_alive_)});
  auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(hello), kTuple);
  if (wec) co_return failed("send CONNECT", wec);

  rbuf_.resize(4096);
  rhave_ = 0;
  while (true) {
    Packet p;
    std::size_t used = 0;
    std::string why;
    const auto r = Decode({rbuf_.data(), rhave_}, version_, kMaxIncomingPacket, p, used, &why);
    if (r == DecodeResult::kMalformed) co_return common::Fail(MqttError("bad CONNACK: " + why));
    if (r == DecodeResult::kPacket) {
      if (p.type != PacketType::kConnack) co_return common::Fail(MqttError("no CONNACK from the broker"));
      if (p.code != 0)
        co_return common::Fail(MqttError("connect refused: " + ConnackReason(version_, p.code)));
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

void Connection::Connected() {
  const auto now = Clock::now();
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    connected_ = true;
    // Publishing threads send on the handle without waiting for the socket
    // (see FlushLocked); Windows needs the socket itself non-blocking for that.
    std::error_code ec;
    socket_.non_blocking(true, ec);
    fd_ = socket_.native_handle();
    queued_ = sent_ = 0;
    window_ = receive_maximum_ > 0 ? receive_maximum_ : 0xffff;
    if (qos_ == 2 && version_ != Version::k5) window_ = std::min(window_, kQos2Window);
    in_window_ = 0;
    last_send_ = now;
    gen = gen_;
  }
  ping_outstanding_ = false;
  last_receive_ = now;
  if (keep_alive_ > 0) ArmKeepAlive(gen, now + std::chrono::seconds(keep_alive_));
  events_.connected();
  SetFirst(common::Ok());
}

asio::awaitable<std::string> Connection::Serve() {
  while (true) {
    std::size_t off = 0;
    while (true) {
      Packet p;
      std::size_t used = 0;
      std::string why;
      const auto r = Decode({rbuf_.data() + off, rhave_ - off}, version_, kMaxIncomingPacket, p, used, &why);
      if (r == DecodeResult::kNeedMore) break;
      if (r == DecodeResult::kMalformed) co_return "malformed packet from the broker: " + why;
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
    last_receive_ = Clock::now();
  }
}

// Ends the connection (once, whoever notices first): everything waiting on it fails.
void Connection::Lose(const std::string& cause) {
  Waiting waiting;
  bool closing;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return;
    connected_ = false;
    closing = closing_;
    ++gen_;
    lost_cause_ = cause;
    fd_ = kNoSocket;
    std::error_code ec;
    socket_.close(ec);
    writing_ = false;
    out_.clear();
    writing_buf_.clear();
    waiting = TakeWaitingLocked();
    held_.clear();
    held_head_ = 0;
    held_sizes_.clear();
    in_window_ = 0;
  }
  idle_cv_.notify_all();
  keep_alive_timer_.cancel();
  ping_timer_.cancel();
  const common::Error why = MqttError("connection lost: " + cause);
  waiting.Fail(why, why);
  if (!closing) events_.lost(cause);
}

Connection::Waiting Connection::TakeWaitingLocked() {
  Waiting w;
  w.unsent.swap(unsent_);
  w.inflight.swap(inflight_);
  w.requests.swap(requests_);
  return w;
}

void Connection::Waiting::Fail(const common::Error& publishes, const common::Error& requests_error) {
  for (auto& u : unsent) u.done(common::Fail(publishes));
  for (auto& [id, done] : inflight) done(common::Fail(publishes));
  for (auto& [id, w] : requests) w->Set(common::Fail(requests_error));
}

void Connection::FlushLocked() {
  if (writing_ || out_.empty() || !connected_) return;
  last_send_ = Clock::now();
  const std::ptrdiff_t n = common::SendNoWait(fd_, out_.data(), out_.size());
  if (n > 0) sent_ += static_cast<std::uint64_t>(n);
  if (n == static_cast<std::ptrdiff_t>(out_.size())) {
    out_.clear();
    return;
  }
  // The rest goes from the connection's thread; a send that failed outright fails
  // there too, and the connection is lost with its error.
  writing_ = true;
  writing_buf_.swap(out_);
  out_.clear();
  write_from_ = n > 0 ? static_cast<std::size_t>(n) : 0;
  asio::post(io_, [this, gen = gen_] { StartWrite(gen); });
}

void Connection::StartWrite(std::uint64_t gen) {
  asio::const_buffer buf;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !writing_) return;
    buf = asio::buffer(writing_buf_.data() + write_from_, writing_buf_.size() - write_from_);
  }
  asio::async_write(socket_, buf, [this, gen](std::error_code ec, std::size_t n) { OnWritten(gen, ec, n); });
}

void Connection::OnWritten(std::uint64_t gen, std::error_code ec, std::size_t n) {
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

std::uint16_t Connection::NextIdLocked() {
  do {
    ++next_id_;
  } while (next_id_ == 0 || inflight_.contains(next_id_) || requests_.contains(next_id_));
  return next_id_;
}

void Connection::Publish(const common::Context& ctx, std::span<const std::string> segments,
                         std::span<const std::uint8_t> payload, PublishDone done, bool may_gather) {
  detail::LoopThread* loop = may_gather ? detail::LoopThread::Current() : nullptr;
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
    if (!EncodePublish(held_, version_, segments, payload, qos_, id)) return fail("publish too large");
    held_sizes_.push_back(held_.size() - before);
    inflight_.emplace(id, deadlines_.Arm(ctx, std::move(done)));
    return;
  }
  const std::size_t before = out_.size();
  if (!EncodePublish(out_, version_, segments, payload, qos_, id)) return fail("publish too large");
  queued_ += out_.size() - before;
  if (qos_ > 0) ++in_window_;
  const std::uint64_t end = queued_;
  if (loop && !writing_ && gather_max_.count() > 0) {
    // When publishes come fast enough that a window holds at least two, a
    // loop thread's publishes gather until the window ends and go in one
    // write: the broker is woken once for them, not once each, and their
    // record updates go to the platform together. The window lasts as long
    // as kGatherBatch publishes take to come, so the faster they come the
    // less each waits, and never longer than the configured window. At a
    // lower rate waiting would only add a wake-up of this thread, so they go
    // at once.
    const auto now = Clock::now();
    const auto gap = std::min<Clock::duration>(now - last_publish_, 4 * gather_max_);
    last_publish_ = now;
    mean_gap_ += (gap - mean_gap_) / 8;
    const auto window = std::min<Clock::duration>(kGatherBatch * mean_gap_, gather_max_);
    if (mean_gap_ * 2 < window && now - last_send_ < window) {
      const auto at = last_send_ + window;
      if (qos_ > 0) {
        inflight_.emplace(id, deadlines_.Arm(ctx, std::move(done)));
        lock.unlock();
        loop->Owe(token_, nullptr, at);
        return;
      }
      DeferredPublish waiting{gen_, end, ctx, std::move(done)};
      lock.unlock();
      loop->Owe(token_, &waiting, at);
      return;
    }
  }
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
    AddUnsentLocked(end, deadlines_.Arm(ctx, std::move(done)));
  } else {
    inflight_.emplace(id, deadlines_.Arm(ctx, std::move(done)));
  }
}

void Connection::WriteGathered(std::vector<DeferredPublish>& publishes,
                         std::vector<std::pair<PublishDone, common::Status>>& finished) {
  std::lock_guard lock(mu_);
  FlushLocked();
  for (auto& p : publishes) {
    if (p.gen != gen_) {
      // Its bytes went with the connection they were gathered for.
      finished.emplace_back(std::move(p.done), common::Fail(MqttError("connection lost: " + lost_cause_)));
    } else if (sent_ >= p.end) {
      finished.emplace_back(std::move(p.done), common::Ok());
    } else {
      AddUnsentLocked(p.end, deadlines_.Arm(p.ctx, std::move(p.done)));
    }
  }
}

// Kept in the order of their ends, which the write completions rely on; loop
// threads writing what they gathered may add out of order.
void Connection::AddUnsentLocked(std::uint64_t end, PublishDone done) {
  auto at = unsent_.end();
  while (at != unsent_.begin() && std::prev(at)->end > end) --at;
  unsent_.insert(at, Unsent{end, std::move(done)});
}

std::optional<std::string> Connection::OnPacket(const Packet& p) {
  using T = PacketType;
  auto reply = [this](T type, std::uint16_t id) {
    std::lock_guard lock(mu_);
    const std::size_t before = out_.size();
    EncodeAck(out_, type, id);
    queued_ += out_.size() - before;
    FlushLocked();
  };
  const auto refused = [&](const char* what) {
    return common::Fail(MqttError(fmt::format("{} refused: reason code 0x{:02x}", what, p.code)));
  };
  switch (p.type) {
    case T::kPublish:
      events_.message(p);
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

void Connection::Acknowledged(std::uint16_t id, common::Status st) {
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
void Connection::ReleaseHeldLocked() {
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

void Connection::ArmKeepAlive(std::uint64_t gen, Clock::time_point at) {
  keep_alive_timer_.expires_at(at);
  keep_alive_timer_.async_wait([this, gen](std::error_code ec) {
    if (!ec) OnKeepAlive(gen);
  });
}

// Pings when nothing was sent for the keep-alive period; a ping unanswered
// for kPingWait loses the connection.
void Connection::OnKeepAlive(std::uint64_t gen) {
  const auto period = std::chrono::seconds(keep_alive_);
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || !connected_) return;
    // A connector that only publishes at QoS 0 hears nothing from the
    // broker; it pings when either direction was quiet for the period, so
    // that a broker gone silent is noticed even while publishes flow.
    const auto quiet_since = std::min(last_send_, last_receive_);
    if (quiet_since + period > now) {
      ArmKeepAlive(gen, quiet_since + period);
      return;
    }
    const std::size_t before = out_.size();
    EncodePingreq(out_);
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

void Connection::Close() {
  if (closed_.exchange(true)) return;
  if (thread_.joinable()) {
    std::unique_lock lock(mu_);
    closing_ = true;
    FlushLocked();  // what loop threads gathered and have not written yet
    idle_cv_.wait_for(lock, kCloseWait, [this] { return !connected_ || IdleLocked(); });
    if (connected_) {
      const std::size_t before = out_.size();
      EncodeDisconnect(out_, version_);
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
  return Request("subscribe", [&](std::string& out, std::uint16_t id) {
    EncodeSubscribe(out, version_, id, filter, qos);
  });
}

common::Status Connection::Unsubscribe(std::string_view filter) {
  return Request("unsubscribe",
                 [&](std::string& out, std::uint16_t id) { EncodeUnsubscribe(out, version_, id, filter); });
}

}  // namespace mq::mqtt
