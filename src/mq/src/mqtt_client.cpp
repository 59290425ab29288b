#include "mq/mqtt_client.h"

#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "logging/logger.h"
#include "mq/context_keys.h"
#include "mq/topic.h"
#include "mqtt_connection.h"
#include "observers.h"
#include "publish_deadline.h"
#include "worker.h"

namespace mq {

std::string MQTTConfig::DNS() const { return fmt::format("{}://{}:{}", TLS.Enable ? "ssl" : "tcp", Host, Port); }

namespace {

// A subscription's QoS unless the Consume context holds kQosKey.
constexpr int kSubscribeQos = 0;

class MQTTClient;
// The client whose observers the calling thread is notifying, if any.
thread_local const MQTTClient* notifying = nullptr;

struct NotifyingScope {
  explicit NotifyingScope(const MQTTClient* c) { notifying = c; }
  ~NotifyingScope() { notifying = nullptr; }
  NotifyingScope(const NotifyingScope&) = delete;
  NotifyingScope& operator=(const NotifyingScope&) = delete;
};

// The close function handed to the caller: runs the client's Close once it
// is called, from any thread, without holding a lock across the Close (a
// handler on the client's own thread may call it while another thread's
// Close waits for that thread); does nothing once the client is gone.
class CloseHandle final {
 public:
  explicit CloseHandle(std::function<void()> close) : state_(std::make_shared<State>()) {
    state_->close = std::move(close);
  }
  ~CloseHandle() { Detach(); }
  CloseHandle(const CloseHandle&) = delete;
  CloseHandle& operator=(const CloseHandle&) = delete;

  std::function<void()> Function() const {
    return [state = state_] {
      std::function<void()> close;
      {
        std::lock_guard lock(state->mu);
        if (!state->close) return;
        close = state->close;
        ++state->running;
      }
      close();
      std::lock_guard lock(state->mu);
      if (--state->running == 0) state->cv.notify_all();
    };
  }
  // Forgets the client; waits for closes under way on other threads.
  void Detach() {
    std::unique_lock lock(state_->mu);
    state_->close = nullptr;
    state_->cv.wait(lock, [this] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> close;
    int running = 0;
  };
  std::shared_ptr<State> state_;
};

struct Subscription {
  int split_n;
  Handler handler;
};

class MQTTClient final : public MQ {
 public:
  MQTTClient(const MQTTConfig& config, std::chrono::milliseconds publish_timeout)
      : deadlines_(publish_timeout),
        conn_(std::make_unique<mqtt::Connection>(
            config, deadlines_,
            mqtt::ConnectionEvents{[this] { OnConnected(); },
                                   [this](const std::string& cause) { OnLost(cause); },
                                   [this](const mqtt::Packet& p) { OnMessage(p); }})) {}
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
  // On the connection's thread: observers are told on events_, messages handled in place.
  void OnConnected();
  void OnLost(const std::string& cause);
  void OnMessage(const mqtt::Packet& p);

  CloseHandle close_link_{[this] { Close(); }};
  detail::Observers observers_;
  std::shared_mutex subs_mu_;
  std::map<std::string, std::shared_ptr<const Subscription>, std::less<>> subs_;
  std::atomic<bool> closed_{false};
  std::mutex first_mu_;
  std::condition_variable first_cv_;
  bool first_connected_ = false;
  // Observers run here, never on the connection's thread, so that they may subscribe and wait.
  detail::Worker events_;
  // Bounds every publish that has to wait for the socket or for its acknowledgement.
  detail::PublishDeadlines deadlines_;
  // Declared last: destroyed first, so that no event outlives the members above.
  std::unique_ptr<mqtt::Connection> conn_;
};

common::Status MQTTClient::Connect() {
  if (auto st = conn_->Start(); !st) return st;
  // The first connection reaches the observers through events_; waiting for
  // it keeps it from reaching observers registered after this returns.
  std::unique_lock lock(first_mu_);
  first_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return first_connected_; });
  return common::Ok();
}

// Safe from any thread: the connection, called on its own thread, ends it
// once the running handler returns; the event worker and the deadline
// thread, which cannot join themselves, are stopped by the destructor
// instead, which so waits for the handler (nothing reaches either once the
// connection is closed).
void MQTTClient::Close() {
  if (closed_.exchange(true)) return;
  conn_->Close();
  if (notifying != this) events_.Stop();
  if (!deadlines_.OnTimerThread()) deadlines_.Stop();
}

void MQTTClient::OnConnected() {
  events_.Post([this] {
    NotifyingScope scope(this);
    logging::Infof("MQTT 已连接");
    observers_.NotifyConnect(*this);
    std::lock_guard lock(first_mu_);
    if (!first_connected_) {
      first_connected_ = true;
      first_cv_.notify_all();
    }
  });
}

void MQTTClient::OnLost(const std::string& cause) {
  events_.Post([this, cause] {
    NotifyingScope scope(this);
    logging::Errorf("MQTT Lost错误: {}", cause);
    observers_.NotifyLost(*this);
  });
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

// Handlers run on the connection's own thread, one message at a time, in
// the order the broker sent them; a message at QoS 1 or 2 is acknowledged
// once its handler returns. A handler must not block (no blocking Publish,
// no network round trip): while it runs nothing is read, acknowledged or
// pinged on the connection. Hand longer work to another executor.
common::Status MQTTClient::Consume(const common::Context& ctx, const std::vector<std::string>& topic_params,
                                   int split_n, Handler handler) {
  const std::string filter = JoinTopic(topic_params, "/");
  const int* asked_qos = ctx.Value<int>(kQosKey);
  {
    // Registered before subscribing so that the first messages find their handler.
    std::unique_lock lock(subs_mu_);
    subs_[filter] = std::make_shared<const Subscription>(Subscription{split_n, std::move(handler)});
  }
  auto st = conn_->Subscribe(filter, asked_qos ? *asked_qos : kSubscribeQos);
  if (!st) {
    std::unique_lock lock(subs_mu_);
    subs_.erase(filter);
  }
  return st;
}

common::Status MQTTClient::UnSubscription(const common::Context&,
                                          const std::vector<std::string>& topic_params) {
  const std::string filter = JoinTopic(topic_params, "/");
  auto st = conn_->Unsubscribe(filter);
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
  conn_->Publish(ctx, topic_params, payload,
                 [result](common::Status st) { result->set_value(std::move(st)); });
  return outcome.get();
}

void MQTTClient::PublishAsync(const common::Context& ctx, std::vector<std::string> topic_params,
                              std::string payload, PublishDone done) {
  // Encoded before this returns: the caller's strings may go. On a loop
  // thread under load the write may wait for others (see PublishBatchScope).
  conn_->Publish(ctx, topic_params, common::AsBytes(payload), std::move(done), /*may_gather=*/true);
}

}  // namespace

common::Result<std::pair<std::unique_ptr<MQ>, std::function<void()>>> NewMQTTClient(
    const MQTTConfig& config, std::chrono::milliseconds publish_timeout) {
#ifndef JT808_HAVE_OPENSSL
  if (config.TLS.Enable) return common::Fail(common::Error("MQTT error: TLS is not available in this build"));
#endif
  auto client = std::make_unique<MQTTClient>(config, publish_timeout);
  if (auto st = client->Connect(); !st) return common::Fail(std::move(st).error());
  auto close = client->CloseFunction();
  return std::make_pair(std::unique_ptr<MQ>(std::move(client)), std::move(close));
}

}  // namespace mq
