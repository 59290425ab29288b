#include "mq/mqtt_client.h"

#include <fmt/format.h>
#include <mqtt/async_client.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "close_link.h"
#include "logging/logger.h"
#include "mq/topic.h"
#include "observers.h"
#include "publish_deadline.h"
#include "worker.h"

namespace mq {

std::string MQTTConfig::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

namespace {

constexpr int kSubscribeQos = 0;
constexpr auto kCloseWait = std::chrono::milliseconds(250);
constexpr auto kMinRetry = std::chrono::seconds(1);
constexpr auto kMaxRetry = std::chrono::seconds(600);
// Publishes the client may hold before they reach the socket. Paho's default
// (100) also applies while connected and would refuse bursts from many
// terminals; past this bound a publish fails at once rather than queueing.
constexpr int kMaxQueuedPublishes = 10'000;

common::Error PahoError(const mqtt::exception& e) { return common::Error(e.what()); }

common::Error TokenError(const mqtt::token& tok) {
  return common::Error(mqtt::exception::printable_error(tok.get_return_code(), tok.get_reason_code()));
}

// Completes asynchronous publishes: the user context of each publish token is
// the heap-held completion, taken back here exactly once.
class PublishListener final : public mqtt::iaction_listener {
 public:
  void on_success(const mqtt::token& tok) override { Finish(tok, common::Ok()); }
  void on_failure(const mqtt::token& tok) override { Finish(tok, common::Fail(TokenError(tok))); }

 private:
  static void Finish(const mqtt::token& tok, common::Status st) {
    std::unique_ptr<PublishDone> done(static_cast<PublishDone*>(tok.get_user_context()));
    if (done && *done) (*done)(std::move(st));
  }
};

struct Subscription {
  int split_n;
  Handler handler;
};

class MQTTClient final : public MQ {
 public:
  MQTTClient(const MQTTConfig& config, std::chrono::milliseconds publish_timeout)
      : config_(config), qos_(std::clamp(config.Qos, 0, 2)), deadlines_(publish_timeout) {}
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
  void Send(const common::Context& ctx, const std::string& topic, const void* data, std::size_t size,
            PublishDone done);
  void OnMessage(const mqtt::const_message_ptr& msg);

  MQTTConfig config_;
  const int qos_;
  detail::CloseLink close_link_{[this] { Close(); }};
  detail::Observers observers_;
  std::shared_mutex subs_mu_;
  std::map<std::string, std::shared_ptr<const Subscription>, std::less<>> subs_;
  PublishListener publish_listener_;
  std::atomic<bool> closed_{false};
  std::mutex first_mu_;
  std::condition_variable first_cv_;
  bool first_connected_ = false;
  // Observers run here, never on the client's threads, so that they may subscribe and wait.
  detail::Worker events_;
  // Bounds every publish: with QoS 1 a publish lost with the connection would otherwise never finish.
  detail::PublishDeadlines deadlines_;
  // Declared last: destroyed first, so that no client callback outlives the members above.
  std::unique_ptr<mqtt::async_client> client_;
};

common::Status MQTTClient::Connect() {
  try {
    // Paho refuses an empty client identifier only without a clean session;
    // with one the broker assigns an identifier.
    mqtt::create_options create(static_cast<int>(config_.ProtocolVersion));
    create.set_max_buffered_messages(kMaxQueuedPublishes);
    // While disconnected a publish fails at once instead of waiting for the reconnection.
    create.set_send_while_disconnected(false);
    client_ = std::make_unique<mqtt::async_client>(config_.DNS(), std::string(), create);
    client_->set_connected_handler([this](const std::string&) {
      events_.Post([this] {
        logging::Infof("MQTT 已连接");
        observers_.NotifyConnect(*this);
        std::lock_guard lock(first_mu_);
        if (!first_connected_) {
          first_connected_ = true;
          first_cv_.notify_all();
        }
      });
    });
    client_->set_connection_lost_handler([this](const std::string& cause) {
      events_.Post([this, cause] {
        logging::Errorf("MQTT Lost错误: {}", cause.empty() ? std::string("connection lost") : cause);
        observers_.NotifyLost(*this);
      });
    });
    client_->set_message_callback([this](mqtt::const_message_ptr msg) { OnMessage(msg); });

    mqtt::connect_options opts;
    opts.set_clean_session(true);
    if (!config_.Username.empty()) opts.set_user_name(config_.Username);
    if (!config_.Password.empty()) opts.set_password(config_.Password);
    opts.set_keep_alive_interval(static_cast<int>(config_.KeepAlive));
    opts.set_connect_timeout(static_cast<int>(config_.ConnectTimeout));
    opts.set_mqtt_version(static_cast<int>(config_.ProtocolVersion));
    opts.set_automatic_reconnect(kMinRetry, kMaxRetry);
    client_->connect(opts)->wait();
    // The client reports the connection on its own thread just after the
    // connect completes; waiting for that report keeps it from reaching
    // observers registered after this constructor returns.
    std::unique_lock lock(first_mu_);
    first_cv_.wait_for(lock, std::chrono::seconds(config_.ConnectTimeout + 1),
                       [this] { return first_connected_; });
    return common::Ok();
  } catch (const mqtt::exception& e) {
    return common::Fail(PahoError(e));
  } catch (const std::exception& e) {
    return common::Fail(common::Error(e.what()));
  }
}

void MQTTClient::Close() {
  if (closed_.exchange(true)) return;
  if (client_) {
    try {
      if (client_->is_connected()) client_->disconnect(kCloseWait)->wait_for(kCloseWait * 4);
    } catch (const std::exception& e) {
      logging::Errorf("MQTT 断开错误: {}", e.what());
    }
    try {
      client_->disable_callbacks();
    } catch (const std::exception&) {
      // A client whose disconnect failed may refuse this too; closing goes on.
    }
  }
  events_.Stop();
  deadlines_.Stop();
}

void MQTTClient::OnMessage(const mqtt::const_message_ptr& msg) {
  if (!msg) return;
  const std::string& topic = msg->get_topic();
  std::vector<std::shared_ptr<const Subscription>> matched;
  {
    std::shared_lock lock(subs_mu_);
    for (const auto& [filter, sub] : subs_) {
      if (MatchTopicFilter(filter, topic)) matched.push_back(sub);
    }
  }
  if (matched.empty()) return;
  const auto& raw = msg->get_payload_ref();
  const common::Bytes payload(raw.data(), raw.data() + raw.size());
  for (const auto& sub : matched) sub->handler(topic, splitN(topic, "/", sub->split_n), payload);
}

common::Status MQTTClient::Consume(const common::Context&, const std::vector<std::string>& topic_params,
                                   int split_n, Handler handler) {
  const std::string filter = JoinTopic(topic_params, "/");
  {
    // Registered before subscribing so that the first messages find their handler.
    std::unique_lock lock(subs_mu_);
    subs_[filter] = std::make_shared<const Subscription>(Subscription{split_n, std::move(handler)});
  }
  try {
    client_->subscribe(filter, kSubscribeQos)->wait();
    return common::Ok();
  } catch (const mqtt::exception& e) {
    std::unique_lock lock(subs_mu_);
    subs_.erase(filter);
    return common::Fail(PahoError(e));
  }
}

common::Status MQTTClient::UnSubscription(const common::Context&,
                                          const std::vector<std::string>& topic_params) {
  const std::string filter = JoinTopic(topic_params, "/");
  try {
    client_->unsubscribe(filter)->wait();
  } catch (const mqtt::exception& e) {
    return common::Fail(PahoError(e));
  }
  std::unique_lock lock(subs_mu_);
  subs_.erase(filter);
  return common::Ok();
}

void MQTTClient::Send(const common::Context& ctx, const std::string& topic, const void* data,
                      std::size_t size, PublishDone done) {
  // With QoS 0 the client reports a publish once it is written to the socket;
  // with QoS 1 or 2 only once the broker acknowledged it.
  auto* held = new PublishDone(deadlines_.Arm(ctx, std::move(done)));
  try {
    client_->publish(topic, data, size, qos_, false, held, publish_listener_);
  } catch (const mqtt::exception& e) {
    // The client did not take the publish: its listener will never run.
    std::unique_ptr<PublishDone> back(held);
    (*back)(common::Fail(PahoError(e)));
  }
}

common::Status MQTTClient::Publish(const common::Context& ctx, const std::vector<std::string>& topic_params,
                                   common::ByteView payload) {
  // Shared with the completion: the waiter may return while set_value is still unwinding.
  auto result = std::make_shared<std::promise<common::Status>>();
  auto outcome = result->get_future();
  Send(ctx, JoinTopic(topic_params, "/"), payload.data(), payload.size(),
       [result](common::Status st) { result->set_value(std::move(st)); });
  return outcome.get();
}

void MQTTClient::PublishAsync(const common::Context& ctx, std::vector<std::string> topic_params,
                              std::string payload, PublishDone done) {
  // Paho copies the payload before publish returns.
  Send(ctx, JoinTopic(topic_params, "/"), payload.data(), payload.size(), std::move(done));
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
