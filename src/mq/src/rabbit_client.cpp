#include "mq/rabbit_client.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "close_link.h"
#include "logging/logger.h"
#include "mq/context_keys.h"
#include "mq/topic.h"
#include "observers.h"
#include "publish_deadline.h"
#include "rabbit_tls.h"
#include "wake_poll.h"
#include "worker.h"

namespace mq {

std::string RabbitMQConfig::DNS() const {
  return fmt::format("{}://{}:{}@{}:{}/{}", TLS.Enable ? "amqps" : "amqp", Username, Password, Host, Port, VHost);
}

std::string RabbitMQConfig::MaskedDNS() const {
  return fmt::format("{}://{}:{}@{}:{}/{}", TLS.Enable ? "amqps" : "amqp", Username, "xxxxx", Host, Port, VHost);
}

namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr amqp_channel_t kPublishChannel = 1;
constexpr auto kDialTimeout = std::chrono::seconds(20);
// After the connection is lost the connector dials again after kMinRetry,
// doubling the wait up to kMaxRetry, so that a restarted broker is back in use
// within kMaxRetry of accepting connections.
constexpr auto kMinRetry = std::chrono::seconds(1);
constexpr auto kMaxRetry = std::chrono::seconds(5);
constexpr auto kRedialTimeout = std::chrono::seconds(5);
// The I/O thread wakes at least this often, so that heartbeats go out in time.
constexpr int kPollMillis = 1000;

amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// The text of a failed call, in the form "Exception (404) Reason: "NOT_FOUND - ..."" for broker refusals.
std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "ok";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text));
      }
      return fmt::format("unexpected server method 0x{:08X}", r.reply.id);
  }
  return "unknown reply";
}

struct Subscription {
  std::string tag;
  amqp_channel_t channel;
  int split_n;
  Handler handler;
  // Deliveries of one subscription are handled one after another here.
  std::unique_ptr<detail::Worker> worker;
};

// What the broker said about a declared queue.
struct QueueInfo {
  std::string name;
  std::uint32_t messages = 0;
  std::uint32_t consumers = 0;
};

class RabbitClient final : public MQ {
 public:
  RabbitClient(const RabbitMQConfig& config, std::chrono::milliseconds publish_timeout)
      : config_(config), deadlines_(publish_timeout) {}
  ~RabbitClient() override {
    close_link_.Detach();
    Close();
  }

  common::Status Dial();
  void Start() {
    io_ = std::thread([this] { Loop(); });
  }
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
  // Runs on the I/O thread with `closed` false, or once the connector is
  // closed with `closed` true on whichever thread notices it. Runs exactly once.
  using Task = std::function<void(bool closed)>;

  void Post(Task fn);
  // Runs `fn` on the I/O thread and waits for its outcome.
  common::Status Call(std::function<common::Status()> fn);
  void Loop();
  void Pump();
  void HandleFrame(const amqp_frame_t& frame);
  void Broken(std::string why);
  // Dials the broker and logs in; the new connection or the reason it failed.
  common::Result<amqp_connection_state_t> Open(std::chrono::seconds timeout) const;
  // Replaces a lost connection by a new one; on failure waits longer before the next try.
  void Redial();
  // Ends every publish still waiting for the broker's confirmation with `why`.
  void FailUnconfirmed(const common::Error& why);
  // The broker confirmed (or refused) the publish `tag`, and with `multiple` every earlier one.
  void Confirmed(std::uint64_t tag, bool multiple, const common::Status& outcome);

  // I/O-thread helpers.
  common::Status CheckReply(amqp_channel_t ch, const char* what);
  common::Status EnsurePublishChannel();
  // Publishes and hands the outcome to `done`: at once, or with publisher
  // confirms once the broker acknowledged or refused the message.
  void DoPublish(const std::string& exchange, const std::string& key, const void* data, std::size_t size,
                 PublishDone done);
  common::Result<QueueInfo> NewQueue(amqp_channel_t ch, const std::string& name);
  common::Status NewExchange(amqp_channel_t ch, const std::string& exchange);
  void CloseChannel(amqp_channel_t ch);
  amqp_channel_t AllocChannel();
  std::optional<std::string> Exchange(const common::Context& ctx) const;
  std::optional<std::string> Queue(const common::Context& ctx) const;

  RabbitMQConfig config_;
  detail::CloseLink close_link_{[this] { Close(); }};
  amqp_connection_state_t conn_ = nullptr;
  detail::WakeablePoll wake_;

  std::mutex tasks_mu_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::atomic<bool> closed_{false};

  // Owned by the I/O thread.
  std::optional<common::Error> broken_;
  bool publish_channel_open_ = false;
  std::set<std::string> checked_exchanges_;
  std::set<amqp_channel_t> open_channels_;
  std::map<std::string, std::unique_ptr<Subscription>> subs_;
  // Publisher confirms: the next delivery tag of the publish channel and the
  // publishes waiting for their acknowledgement, by tag.
  std::uint64_t next_tag_ = 1;
  std::map<std::uint64_t, PublishDone> unconfirmed_;
  std::chrono::steady_clock::time_point next_dial_{};
  std::chrono::seconds retry_ = kMinRetry;

  detail::Observers observers_;
  // Observers are told here, never on the I/O thread, so that they may subscribe and wait.
  detail::Worker events_;
  detail::PublishDeadlines deadlines_;
  std::thread io_;
};

common::Result<amqp_connection_state_t> RabbitClient::Open(std::chrono::seconds timeout) const {
  amqp_connection_state_t conn = amqp_new_connection();
  auto fail = [&conn](const std::string& why) {
    amqp_destroy_connection(conn);  // nothing to close politely
    return common::Fail(common::Error(why));
  };
  std::optional<detail::RabbitTLSDial> tls;
  amqp_socket_t* sock = nullptr;
  if (config_.TLS.Enable) {
    tls.emplace(config_.TLS, config_.Host);
    auto s = tls->Attach(conn);
    if (!s) return fail(s.error().text());
    sock = *s;
  } else {
    sock = amqp_tcp_socket_new(conn);
    if (sock == nullptr) return fail("cannot create socket");
  }
  timeval tv{static_cast<long>(timeout.count()), 0};
  const int rc = amqp_socket_open_noblock(sock, config_.Host.c_str(), config_.Port, &tv);
  if (tls) tls->HandshakeDone();
  if (rc != AMQP_STATUS_OK) return fail(tls ? tls->Explain(rc) : amqp_error_string2(rc));
  const std::string vhost = config_.VHost.empty() ? "/" : config_.VHost;
  const amqp_rpc_reply_t r =
      amqp_login(conn, vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                 config_.Username.c_str(), config_.Password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    // A broker that refuses the client's certificate (or its absence) says so
    // with a TLS alert, which arrives only once the login starts.
    if (tls && r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return fail(tls->Explain(r.library_error));
    return fail(ReplyText(r));
  }
  return conn;
}

common::Status RabbitClient::Dial() {
  auto fail = [this](const std::string& why) {
    broken_ = common::Error(why);
    return common::Fail(common::Errorf("创建AMQP客户端错误: dial {}: {}", config_.MaskedDNS(), why));
  };
  auto conn = Open(kDialTimeout);
  if (!conn) return fail(conn.error().text());
  conn_ = *conn;
  if (!wake_.ok()) return fail("eventfd failed");
  return common::Ok();
}

void RabbitClient::Redial() {
  next_dial_ = std::chrono::steady_clock::now() + retry_;
  auto conn = Open(kRedialTimeout);
  if (!conn) {
    logging::Errorf("rabbitmq 重新连接错误: dial {}: {}", config_.MaskedDNS(), conn.error().text());
    retry_ = std::min<std::chrono::seconds>(retry_ * 2, kMaxRetry);
    return;
  }
  if (conn_ != nullptr) amqp_destroy_connection(conn_);
  conn_ = *conn;
  broken_.reset();
  retry_ = kMinRetry;
  logging::Infof("rabbitmq 已连接");
  events_.Post([this] { observers_.NotifyConnect(*this); });
}

void RabbitClient::FailUnconfirmed(const common::Error& why) {
  auto waiting = std::move(unconfirmed_);
  unconfirmed_.clear();
  for (auto& [tag, done] : waiting) done(common::Fail(why));
}

void RabbitClient::Close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(tasks_mu_);
    stopping_ = true;
  }
  wake_.Wake();
  if (io_.joinable()) io_.join();
  events_.Stop();
  FailUnconfirmed(common::Error("rabbitmq connection closed"));
  deadlines_.Stop();
  // Subscription workers are stopped here, on the caller's thread, never on the I/O thread.
  subs_.clear();
  if (conn_ != nullptr) {
    if (!broken_) {
      const amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) logging::Errorf("rabbitmq close error: {}", ReplyText(r));
    }
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
  }
}

void RabbitClient::Post(Task fn) {
  {
    std::lock_guard lock(tasks_mu_);
    if (!stopping_) {
      tasks_.push_back(std::move(fn));
      wake_.Wake();
      return;
    }
  }
  fn(true);
}

common::Status RabbitClient::Call(std::function<common::Status()> fn) {
  // Shared with the completion: the waiter may return while set_value is still unwinding.
  auto result = std::make_shared<std::promise<common::Status>>();
  auto outcome = result->get_future();
  Post([result, &fn](bool closed) {
    result->set_value(closed ? common::Status(common::Fail("rabbitmq connection closed")) : fn());
  });
  return outcome.get();
}

void RabbitClient::Loop() {
  while (true) {
    std::deque<Task> batch;
    {
      std::lock_guard lock(tasks_mu_);
      batch.swap(tasks_);
      if (stopping_ && batch.empty()) break;
    }
    for (auto& t : batch) t(false);
    if (!broken_ && (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_))) {
      Pump();
      continue;
    }
    int wait = kPollMillis;
    if (broken_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_dial_) {
        Redial();
        continue;
      }
      wait = static_cast<int>(std::min<std::chrono::steady_clock::duration::rep>(
          kPollMillis, std::chrono::duration_cast<std::chrono::milliseconds>(next_dial_ - now).count() + 1));
    }
    wake_.Wait(broken_ ? -1 : amqp_get_sockfd(conn_), std::chrono::milliseconds(wait));
    // Also when nothing arrived: the library sends its heartbeat from inside its frame wait.
    if (!broken_) Pump();
  }
  // Tasks posted while stopping see the closed state.
  std::deque<Task> rest;
  {
    std::lock_guard lock(tasks_mu_);
    rest.swap(tasks_);
  }
  for (auto& t : rest) t(true);
}

void RabbitClient::Pump() {
  // Handles what has arrived, without waiting for more.
  for (int i = 0; i < 1000 && !broken_; ++i) {
    amqp_frame_t frame;
    timeval zero{0, 0};
    const int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) break;
    if (rc != AMQP_STATUS_OK) {
      Broken(amqp_error_string2(rc));
      break;
    }
    HandleFrame(frame);
  }
  amqp_maybe_release_buffers(conn_);
}

void RabbitClient::HandleFrame(const amqp_frame_t& frame) {
  if (frame.frame_type != AMQP_FRAME_METHOD) return;
  const amqp_channel_t ch = frame.channel;
  switch (frame.payload.method.id) {
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto* d = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
      const std::string tag = Text(d->consumer_tag);
      std::string key = Text(d->routing_key);
      amqp_message_t msg;
      const amqp_rpc_reply_t r = amqp_read_message(conn_, ch, &msg, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) {
        Broken(ReplyText(r));
        return;
      }
      common::Bytes body(static_cast<const std::uint8_t*>(msg.body.bytes),
                         static_cast<const std::uint8_t*>(msg.body.bytes) + msg.body.len);
      amqp_destroy_message(&msg);
      auto it = subs_.find(tag);
      if (it == subs_.end() || it->second->channel != ch) return;  // a consumer cancelled meanwhile
      Subscription* sub = it->second.get();
      sub->worker->Post([split_n = sub->split_n, handler = sub->handler, key = std::move(key),
                         body = std::move(body)] { handler(key, splitN(key, ".", split_n), body); });
      return;
    }
    case AMQP_BASIC_ACK_METHOD: {
      if (ch != kPublishChannel) return;
      const auto* m = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
      Confirmed(m->delivery_tag, m->multiple != 0, common::Ok());
      return;
    }
    case AMQP_BASIC_NACK_METHOD: {
      if (ch != kPublishChannel) return;
      const auto* m = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
      Confirmed(m->delivery_tag, m->multiple != 0, common::Fail("rabbitmq: the broker refused the message"));
      return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const auto* m = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
      logging::Errorf("rabbitmq channel {} closed by the broker: Exception ({}) Reason: \"{}\"", ch,
                      m->reply_code, Text(m->reply_text));
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      open_channels_.erase(ch);
      if (ch == kPublishChannel) {
        publish_channel_open_ = false;
        checked_exchanges_.clear();
        FailUnconfirmed(
            common::Error(fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text))));
      }
      std::erase_if(subs_, [ch](const auto& kv) {
        if (kv.second->channel != ch) return false;
        kv.second->worker->Detach();  // never join a handler from the I/O thread
        return true;
      });
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker ended a consumer (e.g. its queue was deleted).
      const auto* m = static_cast<const amqp_basic_cancel_t*>(frame.payload.method.decoded);
      auto it = subs_.find(Text(m->consumer_tag));
      if (it != subs_.end()) {
        const amqp_channel_t sub_ch = it->second->channel;
        it->second->worker->Detach();  // never join a handler from the I/O thread
        subs_.erase(it);
        CloseChannel(sub_ch);
      }
      return;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto* m = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Broken(fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text)));
      return;
    }
    default:
      return;
  }
}

void RabbitClient::Broken(std::string why) {
  if (broken_) return;
  logging::Errorf("rabbitmq connection lost: {}", why);
  broken_ = common::Error(std::move(why));
  open_channels_.clear();
  publish_channel_open_ = false;
  checked_exchanges_.clear();
  // What the broker had not confirmed may be lost with it.
  FailUnconfirmed(*broken_);
  // Subscriptions end with their channels; observers subscribe again once connected.
  for (auto& [tag, sub] : subs_) sub->worker->Detach();  // never join a handler from the I/O thread
  subs_.clear();
  retry_ = kMinRetry;
  next_dial_ = std::chrono::steady_clock::now() + retry_;
  events_.Post([this] { observers_.NotifyLost(*this); });
}

void RabbitClient::Confirmed(std::uint64_t tag, bool multiple, const common::Status& outcome) {
  auto end = multiple ? unconfirmed_.upper_bound(tag) : unconfirmed_.find(tag);
  auto begin = multiple ? unconfirmed_.begin() : end;
  if (!multiple) {
    if (end == unconfirmed_.end()) return;
    ++end;
  }
  std::vector<PublishDone> finished;
  for (auto it = begin; it != end; ++it) finished.push_back(std::move(it->second));
  unconfirmed_.erase(begin, end);
  for (auto& done : finished) done(outcome);
}

common::Status RabbitClient::CheckReply(amqp_channel_t ch, [[maybe_unused]] const char* what) {
  const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return common::Ok();
  common::Error err(ReplyText(r));
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    // The broker closed the channel: acknowledge so that the number can be used again.
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    open_channels_.erase(ch);
    if (ch == kPublishChannel) {
      publish_channel_open_ = false;
      checked_exchanges_.clear();
      FailUnconfirmed(err);
    }
  } else if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    amqp_connection_close_ok_t ok{};
    amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    Broken(err.text());
  } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    Broken(err.text());
  }
  return common::Fail(std::move(err));
}

amqp_channel_t RabbitClient::AllocChannel() {
  // Numbers are reused once their channel is closed, so they never run out.
  amqp_channel_t ch = kPublishChannel + 1;
  for (amqp_channel_t used : open_channels_) {
    if (used < ch) continue;
    if (used != ch) break;
    ++ch;
  }
  return ch;
}

void RabbitClient::CloseChannel(amqp_channel_t ch) {
  if (broken_ || !open_channels_.contains(ch)) return;
  const amqp_rpc_reply_t r = amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
  open_channels_.erase(ch);
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) Broken(ReplyText(r));
}

common::Status RabbitClient::EnsurePublishChannel() {
  if (publish_channel_open_) return common::Ok();
  amqp_channel_open(conn_, kPublishChannel);
  if (auto st = CheckReply(kPublishChannel, "channel.open"); !st) return st;
  open_channels_.insert(kPublishChannel);
  if (config_.Confirm) {
    amqp_confirm_select(conn_, kPublishChannel);
    if (auto st = CheckReply(kPublishChannel, "confirm.select"); !st) return st;
    next_tag_ = 1;  // delivery tags count from 1 on each channel
  }
  publish_channel_open_ = true;
  return common::Ok();
}

void RabbitClient::DoPublish(const std::string& exchange, const std::string& key, const void* data,
                             std::size_t size, PublishDone done) {
  if (broken_) return done(common::Fail(*broken_));
  if (auto st = EnsurePublishChannel(); !st) return done(std::move(st));
  if (!exchange.empty() && !checked_exchanges_.contains(exchange)) {
    // A publish to a missing exchange would be dropped silently by the broker;
    // a passive declaration (once per exchange) reports it instead.
    amqp_exchange_declare(conn_, kPublishChannel, Bytes(exchange), amqp_cstring_bytes("topic"), 1, 0, 0, 0,
                          amqp_empty_table);
    if (auto st = CheckReply(kPublishChannel, "exchange.declare"); !st) return done(std::move(st));
    checked_exchanges_.insert(exchange);
  }
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  const int rc = amqp_basic_publish(conn_, kPublishChannel, Bytes(exchange), Bytes(key), 0, 0, &props,
                                    amqp_bytes_t{size, const_cast<void*>(data)});
  if (rc != AMQP_STATUS_OK) {
    common::Error err(amqp_error_string2(rc));
    if (rc == AMQP_STATUS_SOCKET_ERROR || rc == AMQP_STATUS_CONNECTION_CLOSED ||
        rc == AMQP_STATUS_SSL_ERROR) {
      Broken(err.text());
    }
    return done(common::Fail(std::move(err)));
  }
  if (!config_.Confirm) return done(common::Ok());
  // Done once the broker's basic.ack (or basic.nack) for this tag arrives.
  unconfirmed_.emplace(next_tag_++, std::move(done));
}

common::Result<QueueInfo> RabbitClient::NewQueue(amqp_channel_t ch, const std::string& name) {
  // Durable, not exclusive, deleted with its last consumer.
  const amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(conn_, ch, Bytes(name), 0, 1, 0, 1, amqp_empty_table);
  if (auto st = CheckReply(ch, "queue.declare"); !st) return common::Fail(std::move(st).error());
  return QueueInfo{Text(ok->queue), ok->message_count, ok->consumer_count};
}

common::Status RabbitClient::NewExchange(amqp_channel_t ch, const std::string& exchange) {
  // Topic, durable, not auto-deleted, not internal.
  amqp_exchange_declare(conn_, ch, Bytes(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                        amqp_empty_table);
  return CheckReply(ch, "exchange.declare");
}

std::optional<std::string> RabbitClient::Exchange(const common::Context& ctx) const {
  if (const auto* v = ctx.Value<std::string>(kExchangeKey)) return *v;
  if (!config_.Exchange.empty()) return config_.Exchange;
  return std::nullopt;
}

std::optional<std::string> RabbitClient::Queue(const common::Context& ctx) const {
  if (const auto* v = ctx.Value<std::string>(kQueueKey)) return *v;
  if (!config_.Queue.empty()) return config_.Queue;
  return std::nullopt;
}

common::Status RabbitClient::Publish(const common::Context& ctx, const std::vector<std::string>& topic_params,
                                     common::ByteView payload) {
  // Shared with the completion: the waiter may return while set_value is still unwinding.
  auto result = std::make_shared<std::promise<common::Status>>();
  auto outcome = result->get_future();
  PublishAsync(ctx, topic_params, std::string(reinterpret_cast<const char*>(payload.data()), payload.size()),
               [result](common::Status st) { result->set_value(std::move(st)); });
  return outcome.get();
}

void RabbitClient::PublishAsync(const common::Context& ctx, std::vector<std::string> topic_params,
                                std::string payload, PublishDone done) {
  auto exchange = Exchange(ctx);
  if (!exchange) {
    done(common::Fail("context exchange not found"));
    return;
  }
  Post([this, exchange = std::move(*exchange), key = JoinTopic(topic_params, "."),
        payload = std::move(payload), done = deadlines_.Arm(ctx, std::move(done))](bool closed) mutable {
    if (closed) return done(common::Fail("rabbitmq connection closed"));
    DoPublish(exchange, key, payload.data(), payload.size(), std::move(done));
  });
}

common::Status RabbitClient::Consume(const common::Context& ctx, const std::vector<std::string>& topic_params,
                                     int split_n, Handler handler) {
  const auto queue = Queue(ctx);
  if (!queue) return common::Fail("context queue not found");
  const auto exchange = Exchange(ctx);
  if (!exchange) return common::Fail("context exchange not found");
  const std::string key = JoinTopic(topic_params, ".");
  return Call([&]() -> common::Status {
    if (broken_) return common::Fail(*broken_);
    if (subs_.contains(key)) return common::Fail(common::Errorf("consumer {} already subscribed", key));
    const amqp_channel_t ch = AllocChannel();
    amqp_channel_open(conn_, ch);
    if (auto st = CheckReply(ch, "channel.open"); !st) return st;
    open_channels_.insert(ch);
    // A failed step closes the channel, so that failed subscriptions leave nothing open.
    auto fail = [&](common::Status st) {
      CloseChannel(ch);
      return st;
    };
    auto q = NewQueue(ch, *queue);
    if (!q) return fail(common::Fail(std::move(q).error()));
    if (auto st = NewExchange(ch, *exchange); !st) return fail(std::move(st));
    amqp_queue_bind(conn_, ch, Bytes(q->name), Bytes(*exchange), Bytes(key), amqp_empty_table);
    if (auto st = CheckReply(ch, "queue.bind"); !st) return fail(std::move(st));
    amqp_basic_qos(conn_, ch, 0, 1, 0);
    if (auto st = CheckReply(ch, "basic.qos"); !st) return fail(std::move(st));
    amqp_basic_consume(conn_, ch, Bytes(q->name), Bytes(key), 0, 1, 0, amqp_empty_table);
    if (auto st = CheckReply(ch, "basic.consume"); !st) return fail(std::move(st));
    subs_[key] = std::make_unique<Subscription>(
        Subscription{key, ch, split_n, std::move(handler), std::make_unique<detail::Worker>()});
    return common::Ok();
  });
}

common::Status RabbitClient::UnSubscription(const common::Context&,
                                            const std::vector<std::string>& topic_params) {
  const std::string key = JoinTopic(topic_params, ".");
  std::unique_ptr<Subscription> ended;
  auto st = Call([&]() -> common::Status {
    if (broken_) return common::Fail(*broken_);
    auto it = subs_.find(key);
    if (it == subs_.end()) return common::Fail(common::Errorf("consumer {} not found", key));
    ended = std::move(it->second);
    subs_.erase(it);
    // The cancellation goes on the consumer's own channel, which is then closed.
    amqp_basic_cancel(conn_, ended->channel, Bytes(key));
    auto cancelled = CheckReply(ended->channel, "basic.cancel");
    CloseChannel(ended->channel);
    return cancelled;
  });
  // The subscription's worker is stopped here, not on the I/O thread, so that
  // a handler that publishes can still finish.
  ended.reset();
  return st;
}

}  // namespace

common::Result<std::pair<std::unique_ptr<MQ>, std::function<void()>>> NewRabbitClient(
    const RabbitMQConfig& config, std::chrono::milliseconds publish_timeout) {
  const common::TLSConfig& tls = config.TLS;
  if (tls.Enable && tls.InsecureSkipVerify && detail::RabbitTLSAvailable()) {
    logging::Warnf(
        "rabbitmq: mq.rabbit.tls.insecureSkipVerify is on: the broker's certificate is not checked "
        "(for tests only)");
  }
  if (!tls.Enable && (!tls.CAFile.empty() || !tls.CertFile.empty() || !tls.ServerName.empty())) {
    logging::Warnf(
        "rabbitmq: mq.rabbit.tls is set but mq.rabbit.tls.enable is false: the connection is not encrypted");
  }
  auto client = std::make_unique<RabbitClient>(config, publish_timeout);
  if (auto st = client->Dial(); !st) return common::Fail(std::move(st).error());
  client->Start();
  auto close = client->CloseFunction();
  return std::make_pair(std::unique_ptr<MQ>(std::move(client)), std::move(close));
}

}  // namespace mq
