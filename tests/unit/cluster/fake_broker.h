#pragma once

// An in-memory stand-in for an MQTT broker and its clients, as the group uses
// them: retained messages, wills, one delivery order for everything, and a
// link that a test breaks and mends. Messages are delivered on the broker's
// own thread, as a connector's thread would deliver them.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mq/config.h"
#include "mq/context_keys.h"
#include "mq/mq.h"
#include "mq/topic.h"

namespace cluster_test {

class FakeClient;

class FakeBroker final {
 public:
  FakeBroker() : thread_([this] { Run(); }) {}
  ~FakeBroker() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // While held, messages queue up in the order they were published.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Resume() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

  std::optional<std::string> Retained(const std::string& topic) {
    std::lock_guard lock(mu_);
    auto it = retained_.find(topic);
    if (it == retained_.end()) return std::nullopt;
    return it->second;
  }
  // Every message published on `topic` so far, in order.
  std::vector<std::string> History(const std::string& topic) {
    std::lock_guard lock(mu_);
    return history_[topic];
  }
  // Waits until everything published so far has been delivered.
  void Drain() {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, std::chrono::seconds(5), [&] { return queue_.empty() && !busy_; });
  }

 private:
  friend class FakeClient;
  struct Subscription {
    FakeClient* client;
    std::string filter;
    mq::Handler handler;
  };

  // Called with mu_ held.
  void PublishLocked(const std::string& topic, const std::string& payload, bool retain) {
    history_[topic].push_back(payload);
    if (retain) {
      if (payload.empty()) {
        retained_.erase(topic);
      } else {
        retained_[topic] = payload;
      }
    }
    for (const auto& s : subs_) {
      if (mq::MatchTopicFilter(s.filter, topic)) queue_.push_back({s.client, s.handler, topic, payload});
    }
    cv_.notify_all();
  }
  void SubscribeLocked(FakeClient* client, const std::string& filter, mq::Handler handler) {
    std::erase_if(subs_, [&](const Subscription& s) { return s.client == client && s.filter == filter; });
    subs_.push_back({client, filter, handler});
    for (const auto& [topic, payload] : retained_) {
      if (mq::MatchTopicFilter(filter, topic)) queue_.push_back({client, handler, topic, payload});
    }
    cv_.notify_all();
  }
  void DropLocked(FakeClient* client) {
    std::erase_if(subs_, [&](const Subscription& s) { return s.client == client; });
    std::erase_if(queue_, [&](const Delivery& d) { return d.client == client; });
  }

  struct Delivery {
    FakeClient* client;
    mq::Handler handler;
    std::string topic;
    std::string payload;
  };
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || (!held_ && !queue_.empty()); });
      if (done_) return;
      Delivery d = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      const common::Bytes bytes(d.payload.begin(), d.payload.end());
      d.handler(d.topic, mq::splitN(d.topic, "/", -1), bytes);
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, idle_;
  bool done_ = false, held_ = false, busy_ = false;
  std::map<std::string, std::string> retained_;
  std::map<std::string, std::vector<std::string>> history_;
  std::vector<Subscription> subs_;
  std::deque<Delivery> queue_;
  std::thread thread_;
};

// One connection to the fake broker, with the connector's contract.
class FakeClient final : public mq::MQ {
 public:
  FakeClient(FakeBroker& broker, std::optional<mq::MQTTWill> will) : broker_(broker), will_(std::move(will)) {}
  ~FakeClient() override {
    std::lock_guard lock(broker_.mu_);
    broker_.DropLocked(this);
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lock(mu_);
    observers_.push_back(std::move(cb));
  }
  common::Status Consume(const common::Context&, const std::vector<std::string>& topic, int,
                         mq::Handler handler) override {
    std::lock_guard lock(broker_.mu_);
    mine_[mq::JoinTopic(topic, "/")] = handler;
    if (connected_) broker_.SubscribeLocked(this, mq::JoinTopic(topic, "/"), std::move(handler));
    return common::Ok();
  }
  common::Status Publish(const common::Context& ctx, const std::vector<std::string>& topic,
                         common::ByteView payload) override {
    const bool* retain = ctx.Value<bool>(mq::kRetainKey);
    std::lock_guard lock(broker_.mu_);
    if (!connected_) return common::Fail("not connected");
    broker_.PublishLocked(mq::JoinTopic(topic, "/"), std::string(payload.begin(), payload.end()),
                          retain != nullptr && *retain);
    return common::Ok();
  }
  void PublishAsync(const common::Context& ctx, std::vector<std::string> topic, std::string payload,
                    mq::PublishDone done) override {
    if (std::size_t limit = waitingLimit_.load(); limit > 0) {
      // Like the connector with a full queue: past `limit` publishes waiting
      // for the broker, one is refused at once; the others are acknowledged
      // later, on the broker's thread.
      const bool* retain = ctx.Value<bool>(mq::kRetainKey);
      const bool keep = retain != nullptr && *retain;
      std::lock_guard lock(broker_.mu_);
      if (waiting_ >= limit) {
        ++refused_;
        if (done) done(common::Fail("MQTT error: too many publishes waiting"));
        return;
      }
      ++waiting_;
      broker_.queue_.push_back({this,
                                [this, topic = mq::JoinTopic(topic, "/"), payload = std::move(payload), keep,
                                 done = std::move(done)](const std::string&, const std::vector<std::string>&,
                                                         const common::Bytes&) {
                                  {
                                    std::lock_guard l(broker_.mu_);
                                    broker_.PublishLocked(topic, payload, keep);
                                    --waiting_;
                                  }
                                  if (done) done(common::Ok());
                                },
                                "", ""});
      broker_.cv_.notify_all();
      return;
    }
    auto st = Publish(ctx, topic, common::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                   payload.size()));
    if (done) done(std::move(st));
  }
  common::Status UnSubscription(const common::Context&, const std::vector<std::string>&) override {
    return common::Ok();
  }

  // From now on at most `limit` asynchronous publishes wait for the broker
  // (0: no limit). For a link that stays up.
  void LimitWaiting(std::size_t limit) { waitingLimit_ = limit; }
  std::size_t Refused() {
    std::lock_guard lock(broker_.mu_);
    return refused_;
  }

  // The link breaks without a goodbye: the broker publishes the will.
  void Break() {
    {
      std::lock_guard lock(broker_.mu_);
      connected_ = false;
      broker_.DropLocked(this);
      if (will_) broker_.PublishLocked(mq::JoinTopic(will_->Topic, "/"), will_->Payload, will_->Retain);
    }
    for (auto& o : Observers()) (void)o->Lost(*this);
  }
  // The link is made again: the subscriptions are renewed, then the observers told.
  void Mend() {
    {
      std::lock_guard lock(broker_.mu_);
      connected_ = true;
      for (const auto& [filter, handler] : mine_) broker_.SubscribeLocked(this, filter, handler);
    }
    for (auto& o : Observers()) (void)o->Connect(*this);
  }

 private:
  std::vector<std::shared_ptr<mq::Callback>> Observers() {
    std::lock_guard lock(mu_);
    return observers_;
  }

  FakeBroker& broker_;
  std::optional<mq::MQTTWill> will_;
  bool connected_ = true;  // under broker_.mu_
  std::atomic<std::size_t> waitingLimit_{0};
  std::size_t waiting_ = 0, refused_ = 0;  // under broker_.mu_
  std::map<std::string, mq::Handler> mine_;
  std::mutex mu_;
  std::vector<std::shared_ptr<mq::Callback>> observers_;
};

}  // namespace cluster_test
