#include "mq/kafka_client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <librdkafka/rdkafkacpp.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "close_link.h"
#include "logging/logger.h"
#include "mq/topic.h"
#include "observers.h"
#include "publish_deadline.h"
#include "worker.h"

namespace mq {

namespace {

constexpr auto kCleanDelay = std::chrono::seconds(1);
constexpr int kMetadataTimeoutMs = 5'000;
constexpr int kPollMs = 100;
constexpr int kCloseFlushMs = 5'000;
constexpr const char* kRoundRobin = "round_robin";

// Segments printed the way the logs show them: "[data + + +]".
std::string Segments(const std::vector<std::string>& segs) {
  return fmt::format("[{}]", fmt::join(segs, " "));
}

// Hands out partitions one after another, whatever the key.
class RoundRobinPartitioner final : public RdKafka::PartitionerCb {
 public:
  std::int32_t partitioner_cb(const RdKafka::Topic*, const std::string*, std::int32_t partition_cnt,
                              void*) override {
    if (partition_cnt <= 0) return RdKafka::Topic::PARTITION_UA;
    return static_cast<std::int32_t>(next_.fetch_add(1, std::memory_order_relaxed) % partition_cnt);
  }

 private:
  std::atomic<std::uint64_t> next_{0};
};

// Completes asynchronous publishes: each message's opaque is its heap-held completion.
class DeliveryReport final : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& msg) override {
    std::unique_ptr<PublishDone> done(static_cast<PublishDone*>(msg.msg_opaque()));
    if (!done || !*done) return;
    if (msg.err() != RdKafka::ERR_NO_ERROR) {
      (*done)(common::Fail(common::Wrapf(common::Error(msg.errstr()), "发送消息错误:{}", msg.errstr())));
    } else {
      (*done)(common::Ok());
    }
  }
};

common::Status Set(RdKafka::Conf& conf, const std::string& key, const std::string& value) {
  std::string err;
  if (conf.set(key, value, err) != RdKafka::Conf::CONF_OK) return common::Fail(common::Error(err));
  return common::Ok();
}

// `text` with every occurrence of `secret` masked.
std::string Redact(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "*****");
  }
  return text;
}

// Takes librdkafka's errors and log lines: the last error is kept to explain
// a failed start, and log lines go to the driver's log. Texts pass through
// Redact with the SASL password.
class ClientEvents final : public RdKafka::EventCb {
 public:
  explicit ClientEvents(std::string password) : password_(std::move(password)) {}

  void event_cb(RdKafka::Event& event) override {
    switch (event.type()) {
      case RdKafka::Event::EVENT_ERROR: {
        const std::string text = Redact(event.str(), password_);
        {
          std::lock_guard lock(mu_);
          last_error_ = text;
        }
        // Until the connector is up its errors end in the start-up error instead.
        if (started_.load()) logging::Errorf("kafka: {}: {}", RdKafka::err2str(event.err()), text);
        return;
      }
      case RdKafka::Event::EVENT_LOG: {
        const std::string text = Redact(event.str(), password_);
        const int severity = static_cast<int>(event.severity());
        if (severity <= RdKafka::Event::EVENT_SEVERITY_ERROR) {
          logging::Errorf("kafka: {}: {}", event.fac(), text);
        } else if (severity == RdKafka::Event::EVENT_SEVERITY_WARNING) {
          logging::Warnf("kafka: {}: {}", event.fac(), text);
        } else if (severity == RdKafka::Event::EVENT_SEVERITY_DEBUG) {
          logging::Debugf("kafka: {}: {}", event.fac(), text);
        } else {
          logging::Infof("kafka: {}: {}", event.fac(), text);
        }
        return;
      }
      default:
        return;
    }
  }

  void Started() { started_.store(true); }
  std::string LastError() const {
    std::lock_guard lock(mu_);
    return last_error_;
  }

 private:
  const std::string password_;
  std::atomic<bool> started_{false};
  mutable std::mutex mu_;
  std::string last_error_;
};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// One security setting as librdkafka names it, with the key it comes from.
struct SecuritySetting {
  std::string property;
  std::string value;
  const char* key;
  bool secret = false;
};

std::vector<SecuritySetting> SecuritySettings(const KafkaConfig& c) {
  const std::string protocol = Lower(c.SecurityProtocol);
  std::vector<SecuritySetting> out{{"security.protocol", protocol, "mq.kafka.securityProtocol"}};
  if (protocol.starts_with("sasl_")) {
    out.push_back({"sasl.mechanisms", c.SASL.Mechanism, "mq.kafka.sasl.mechanism"});
    out.push_back({"sasl.username", c.SASL.Username, "mq.kafka.sasl.username"});
    out.push_back({"sasl.password", c.SASL.Password, "mq.kafka.sasl.password", true});
  }
  if (protocol == "ssl" || protocol == "sasl_ssl") {
    if (!c.TLS.CAFile.empty()) out.push_back({"ssl.ca.location", c.TLS.CAFile, "mq.kafka.tls.caFile"});
    if (!c.TLS.CertFile.empty()) {
      out.push_back({"ssl.certificate.location", c.TLS.CertFile, "mq.kafka.tls.certFile"});
      out.push_back({"ssl.key.location", c.TLS.KeyFile, "mq.kafka.tls.keyFile"});
    }
    const bool verify = !c.TLS.InsecureSkipVerify;
    out.push_back({"enable.ssl.certificate.verification", verify ? "true" : "false",
                   "mq.kafka.tls.insecureSkipVerify"});
    // The broker's certificate must name the host the client dialled.
    out.push_back({"ssl.endpoint.identification.algorithm", verify ? "https" : "none",
                   "mq.kafka.tls.insecureSkipVerify"});
  }
  return out;
}

// A failure to create a client, with the setting it comes from named in front
// when librdkafka's text names a security property ("ssl.ca.location failed: ...").
common::Error NameSetting(const std::string& err, const KafkaConfig& c) {
  for (const auto& s : SecuritySettings(c)) {
    // librdkafka names the property, or for the mechanism says "SASL mechanism".
    const bool named = err.find(s.property) != std::string::npos ||
                       (s.property == "sasl.mechanisms" && err.find("SASL mechanism") != std::string::npos);
    if (s.property != "security.protocol" && named) {
      return common::Errorf("{}: {}", s.key, Redact(err, c.SASL.Password));
    }
  }
  return common::Error(Redact(err, c.SASL.Password));
}

class KafkaClient;

// One subscription: a consumer-group member of its own, run by one thread.
class KafkaSubscription final : public RdKafka::RebalanceCb {
 public:
  KafkaSubscription(KafkaClient& owner, std::vector<std::string> topic, int split_n, Handler handler,
                    const common::Context& ctx);
  ~KafkaSubscription() override;

  common::Status Start(std::unique_ptr<RdKafka::Conf> conf);
  void Stop();
  bool Finished() const { return finished_.load(); }

  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override;

 private:
  void Run();
  void HandleMessage(RdKafka::Message& msg);

  KafkaClient& owner_;
  std::vector<std::string> topic_;
  std::string topic_string_;
  int split_n_;
  Handler handler_;
  std::unique_ptr<RE2> matcher_;
  common::Context ctx_;
  std::uint64_t on_cancel_id_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  std::thread thread_;
};

class KafkaClient final : public MQ {
 public:
  KafkaClient(const KafkaConfig& config, std::chrono::milliseconds publish_timeout)
      : config_(config),
        client_events_(std::make_unique<ClientEvents>(config.SASL.Password)),
        deadlines_(publish_timeout) {}
  ~KafkaClient() override {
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

  // Waits 1 s, then tells the observers Lost and afterwards Connect.
  void Clean();
  const KafkaConfig& config() const { return config_; }
  common::Result<std::unique_ptr<RdKafka::Conf>> getConfig(bool consumer) const;

 private:
  void Send(const common::Context& ctx, const std::vector<std::string>& topic_params, const void* data,
            std::size_t size, PublishDone done);

  KafkaConfig config_;
  // Outlives every librdkafka handle of the connector, which report to it.
  std::unique_ptr<ClientEvents> client_events_;
  detail::CloseLink close_link_{[this] { Close(); }};
  detail::Observers observers_;
  DeliveryReport delivery_report_;
  RoundRobinPartitioner round_robin_;
  std::string version_;

  std::mutex mu_;  // guards the producer pointer and the subscription list
  std::unique_ptr<RdKafka::Producer> producer_;
  bool round_robin_enabled_ = false;
  std::map<std::string, std::unique_ptr<RdKafka::Topic>> topics_;
  std::vector<std::unique_ptr<KafkaSubscription>> subs_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
  std::thread poller_;
  // Observers are told here, after the delay, never on a consumer's thread.
  detail::Worker events_;
  // Bounds each publish by the call context's deadline when it is earlier than the client's own.
  detail::PublishDeadlines deadlines_;
};

common::Result<std::unique_ptr<RdKafka::Conf>> KafkaClient::getConfig(bool consumer) const {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string brokers;
  for (const auto& b : config_.Brokers) brokers += (brokers.empty() ? "" : ",") + b;
  std::vector<std::pair<std::string, std::string>> settings = {
      {"bootstrap.servers", brokers},
      // Brokers that cannot tell their protocol versions are spoken to as this version.
      {"broker.version.fallback", version_},
  };
  if (!config_.ClientID.empty()) settings.emplace_back("client.id", config_.ClientID);
  if (config_.MaxOpenRequests != 0) {
    settings.emplace_back("max.in.flight.requests.per.connection", std::to_string(config_.MaxOpenRequests));
  }
  if (consumer) {
    settings.emplace_back("group.id", config_.GroupID);
    // Offsets become due for commit only once a message has been handled.
    settings.emplace_back("enable.auto.offset.store", "false");
    if (config_.AutoCommit)
      settings.emplace_back("enable.auto.commit", *config_.AutoCommit ? "true" : "false");
  } else {
    const std::string partitioner = KafkaPartitioner(config_.Balancer);
    if (partitioner != kRoundRobin) settings.emplace_back("partitioner", partitioner);
    settings.emplace_back("acks", std::to_string(config_.Acks));
    // The client gives up on a message (and reports it failed) once the publish
    // time-out has passed, instead of retrying it for its default five minutes.
    if (const auto limit = deadlines_.limit(); limit.count() > 0) {
      settings.emplace_back("message.timeout.ms", std::to_string(limit.count()));
    }
  }
  for (const auto& [k, v] : settings) {
    if (auto st = Set(*conf, k, v); !st) return common::Fail(std::move(st).error());
  }
  for (const auto& s : SecuritySettings(config_)) {
    std::string err;
    if (conf->set(s.property, s.value, err) == RdKafka::Conf::CONF_OK) continue;
    // A refusal may quote the value; a password's never reaches a text.
    if (s.secret) return common::Fail(common::Errorf("{}: refused by the Kafka client", s.key));
    return common::Fail(common::Errorf("{}: {}", s.key, err));
  }
  std::string err;
  if (conf->set("event_cb", static_cast<RdKafka::EventCb*>(client_events_.get()), err) !=
      RdKafka::Conf::CONF_OK) {
    return common::Fail(common::Error(err));
  }
  if (!consumer) {
    if (conf->set("dr_cb",
                  static_cast<RdKafka::DeliveryReportCb*>(const_cast<DeliveryReport*>(&delivery_report_)),
                  err) != RdKafka::Conf::CONF_OK) {
      return common::Fail(common::Error(err));
    }
  }
  return conf;
}

common::Status KafkaClient::Connect() {
  if (config_.Brokers.empty()) return common::Fail("kafka地址为空");
  auto version = ParseKafkaVersion(config_.Version);
  if (!version)
    return common::Fail(common::Wrapf(version.error(), "解析kafka的version错误:{}", version.error()));
  version_ = *version;
  auto conf = getConfig(false);
  auto fail = [](const common::Error& cause) {
    return common::Fail(common::Wrapf(cause, "创建kafka客户端错误:{}", cause));
  };
  if (!conf) return fail(conf.error());
  std::string err;
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf->get(), err));
  if (!producer) return fail(NameSetting(err, config_));
  // The client is usable only once a broker has answered.
  RdKafka::Metadata* md = nullptr;
  const RdKafka::ErrorCode rc = producer->metadata(true, nullptr, &md, kMetadataTimeoutMs);
  std::unique_ptr<RdKafka::Metadata> owned(md);
  if (rc != RdKafka::ERR_NO_ERROR) {
    // The code alone ("Local: Broker transport failure") hides a refused
    // certificate or login: the client's last error tells it, once served.
    producer->poll(0);
    const std::string last = client_events_->LastError();
    return fail(common::Error(last.empty() ? RdKafka::err2str(rc)
                                           : fmt::format("{} ({})", RdKafka::err2str(rc), last)));
  }
  client_events_->Started();
  producer_ = std::move(producer);
  round_robin_enabled_ = KafkaPartitioner(config_.Balancer) == kRoundRobin;
  poller_ = std::thread([this] {
    // Delivery reports are served here; the timeout only bounds idle waits.
    while (!closed_.load()) producer_->poll(kPollMs);
  });
  return common::Ok();
}

void KafkaClient::Close() {
  if (closing_.exchange(true)) return;
  logging::Infof("关闭kafka客户端");
  std::vector<std::unique_ptr<KafkaSubscription>> subs;
  {
    std::lock_guard lock(mu_);
    subs.swap(subs_);
  }
  for (auto& s : subs) s->Stop();
  subs.clear();
  events_.Stop();
  if (producer_) {
    if (const auto rc = producer_->flush(kCloseFlushMs); rc != RdKafka::ERR_NO_ERROR) {
      logging::Errorf("关闭kafka客户端错误:{}", RdKafka::err2str(rc));
    }
  }
  closed_.store(true);
  if (poller_.joinable()) poller_.join();
  deadlines_.Stop();
  std::lock_guard lock(mu_);
  // Reports still due fail their publishes when the producer goes.
  if (producer_) producer_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
  if (producer_) producer_->poll(0);
  topics_.clear();
  producer_.reset();
}

void KafkaClient::Send(const common::Context& ctx, const std::vector<std::string>& topic_params,
                       const void* data, std::size_t size, PublishDone done) {
  if (topic_params.empty()) {
    done(common::Fail("topic为空"));
    return;
  }
  const std::string& topic = topic_params.front();
  std::string key;
  if (topic_params.size() == 1) {
    key = topic;
  } else {
    for (std::size_t i = 1; i < topic_params.size(); ++i) {
      if (i != 1) key += '/';
      key += topic_params[i];
    }
  }
  const std::int32_t partition = config_.Partition ? *config_.Partition : RdKafka::Topic::PARTITION_UA;
  std::lock_guard lock(mu_);
  if (!producer_ || closed_.load()) {
    done(common::Fail("客户端为空"));
    return;
  }
  RdKafka::Topic* rr_topic = nullptr;
  if (round_robin_enabled_ && !config_.Partition) {
    // The partitioner callback runs only for messages produced through a topic handle.
    auto it = topics_.find(topic);
    if (it == topics_.end()) {
      std::string err;
      std::unique_ptr<RdKafka::Conf> topic_conf(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));
      topic_conf->set("partitioner_cb", static_cast<RdKafka::PartitionerCb*>(&round_robin_), err);
      std::unique_ptr<RdKafka::Topic> handle(
          RdKafka::Topic::create(producer_.get(), topic, topic_conf.get(), err));
      if (!handle) {
        done(common::Fail(common::Wrapf(common::Error(err), "发送消息错误:{}", err)));
        return;
      }
      it = topics_.emplace(topic, std::move(handle)).first;
    }
    rr_topic = it->second.get();
  }
  auto* held = new PublishDone(deadlines_.Arm(ctx, std::move(done)));
  const RdKafka::ErrorCode rc =
      rr_topic != nullptr
          ? producer_->produce(rr_topic, partition, RdKafka::Producer::RK_MSG_COPY, const_cast<void*>(data),
                               size, key.data(), key.size(), held)
          : producer_->produce(topic, partition, RdKafka::Producer::RK_MSG_COPY, const_cast<void*>(data),
                               size, key.data(), key.size(), 0, held);
  if (rc != RdKafka::ERR_NO_ERROR) {
    // Not queued: no delivery report will come for it.
    std::unique_ptr<PublishDone> back(held);
    const std::string text = RdKafka::err2str(rc);
    (*back)(common::Fail(common::Wrapf(common::Error(text), "发送消息错误:{}", text)));
  }
}

common::Status KafkaClient::Publish(const common::Context& ctx, const std::vector<std::string>& topic_params,
                                    common::ByteView payload) {
  // Shared with the completion: the waiter may return while set_value is still unwinding.
  auto result = std::make_shared<std::promise<common::Status>>();
  auto outcome = result->get_future();
  Send(ctx, topic_params, payload.data(), payload.size(),
       [result](common::Status st) { result->set_value(std::move(st)); });
  return outcome.get();
}

void KafkaClient::PublishAsync(const common::Context& ctx, std::vector<std::string> topic_params,
                               std::string payload, PublishDone done) {
  Send(ctx, topic_params, payload.data(), payload.size(), std::move(done));
}

common::Status KafkaClient::Consume(const common::Context& ctx, const std::vector<std::string>& topic_params,
                                    int split_n, Handler handler) {
  if (topic_params.empty()) return common::Fail("topic为空");
  auto conf = getConfig(true);
  if (!conf) return common::Fail(common::Wrapf(conf.error(), "创建消费者错误:{}", conf.error()));
  auto sub = std::make_unique<KafkaSubscription>(*this, topic_params, split_n, std::move(handler), ctx);
  if (auto st = sub->Start(std::move(*conf)); !st) return st;
  std::lock_guard lock(mu_);
  if (closed_.load()) return common::Fail("客户端为空");
  // Subscriptions that have ended are dropped as new ones come.
  std::erase_if(subs_, [](const auto& s) { return s->Finished(); });
  subs_.push_back(std::move(sub));
  return common::Ok();
}

common::Status KafkaClient::UnSubscription(const common::Context&,
                                           const std::vector<std::string>& topic_params) {
  // A subscription ends with its context or its session.
  if (topic_params.empty()) return common::Fail("topic为空");
  return common::Ok();
}

void KafkaClient::Clean() {
  events_.PostAfter(kCleanDelay, [this] {
    logging::Infof("lost callback");
    observers_.NotifyLost(*this);
    logging::Infof("connect callback");
    observers_.NotifyConnect(*this);
  });
}

KafkaSubscription::KafkaSubscription(KafkaClient& owner, std::vector<std::string> topic, int split_n,
                                     Handler handler, const common::Context& ctx)
    : owner_(owner),
      topic_(std::move(topic)),
      topic_string_(JoinTopic(topic_, "/")),
      split_n_(split_n),
      handler_(std::move(handler)),
      ctx_(ctx) {
  RE2::Options options;
  options.set_log_errors(false);
  matcher_ = std::make_unique<RE2>(MqttPattern(topic_string_), options);
}

KafkaSubscription::~KafkaSubscription() { Stop(); }

common::Status KafkaSubscription::Start(std::unique_ptr<RdKafka::Conf> conf) {
  std::string err;
  if (conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(this), err) != RdKafka::Conf::CONF_OK) {
    return common::Fail(common::Wrapf(common::Error(err), "创建消费者错误:{}", err));
  }
  consumer_.reset(RdKafka::KafkaConsumer::create(conf.get(), err));
  if (!consumer_) return common::Fail(common::Wrapf(common::Error(err), "创建消费者错误:{}", err));
  on_cancel_id_ = ctx_.OnCancel([this] { stop_.store(true); });
  thread_ = std::thread([this] { Run(); });
  return common::Ok();
}

void KafkaSubscription::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (on_cancel_id_ != 0) ctx_.RemoveOnCancel(on_cancel_id_);
  on_cancel_id_ = 0;
}

void KafkaSubscription::rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                                     std::vector<RdKafka::TopicPartition*>& partitions) {
  if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
    // librdkafka does not tell the generation: -1 stands for unknown.
    logging::Infof("kafka handler setup,topic:{},MemberID:{},GenerationID:{}", Segments(topic_),
                   consumer->memberid(), -1);
    consumer->assign(partitions);
    return;
  }
  logging::Infof("kafka handler cleanup,topic:{},MemberID:{},GenerationID:{}", Segments(topic_),
                 consumer->memberid(), -1);
  consumer->unassign();
  // The end of a session ends the subscription; observers then subscribe again.
  stop_.store(true);
}

void KafkaSubscription::Run() {
  const std::string& kafka_topic = topic_.front();
  logging::Infof("订阅数据,topic:{}", kafka_topic);
  std::optional<std::string> failure;
  if (const auto rc = consumer_->subscribe({kafka_topic}); rc != RdKafka::ERR_NO_ERROR) {
    failure = RdKafka::err2str(rc);
    logging::Errorf("订阅数据,消费错误,topic:{},错误:{}", kafka_topic, *failure);
  }
  while (!failure && !stop_.load() && !ctx_.Done()) {
    std::unique_ptr<RdKafka::Message> msg(consumer_->consume(kPollMs));
    switch (msg->err()) {
      case RdKafka::ERR_NO_ERROR:
        HandleMessage(*msg);
        break;
      case RdKafka::ERR__TIMED_OUT:
      case RdKafka::ERR__PARTITION_EOF:
        break;
      default:
        failure = msg->errstr();
        logging::Errorf("订阅数据,收到错误,topic:{},错误:{}", kafka_topic, *failure);
        break;
    }
  }
  // Leaving the group revokes the assignment; that is this subscription's own end, not a new one.
  consumer_->close();
  if (failure) {
    logging::Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", Segments(topic_), *failure);
  } else {
    logging::Infof("订阅数据,上下文消费错误停止,topic:{}", kafka_topic);
    logging::Infof("订阅数据,发起停止,topic:{}", Segments(topic_));
  }
  finished_.store(true);
  owner_.Clean();
}

void KafkaSubscription::HandleMessage(RdKafka::Message& msg) {
  const std::string* key = msg.key();
  std::string full = msg.topic_name() + "/" + (key != nullptr ? *key : std::string());
  if (matcher_->ok() && RE2::FullMatch(full, *matcher_)) {
    const auto* data = static_cast<const std::uint8_t*>(msg.payload());
    handler_(full, splitN(full, "/", split_n_), common::Bytes(data, data + msg.len()));
  }
  // Matched or not, the message is done with: its offset becomes due for commit.
  std::vector<RdKafka::TopicPartition*> offsets{
      RdKafka::TopicPartition::create(msg.topic_name(), msg.partition(), msg.offset() + 1)};
  consumer_->offsets_store(offsets);
  RdKafka::TopicPartition::destroy(offsets);
}

}  // namespace

common::Result<std::string> ParseKafkaVersion(const std::string& version) {
  if (version.empty()) return std::string("0.10.2.0");
  static const std::regex kNew(R"(^[1-9]\d*\.\d+\.\d+$)");
  static const std::regex kOld(R"(^0\.\d+\.\d+\.\d+$)");
  if (!std::regex_match(version, kNew) && !std::regex_match(version, kOld)) {
    return common::Fail(common::Errorf("invalid version `{}`", version));
  }
  return version;
}

std::string KafkaPartitioner(const std::string& balancer) {
  if (balancer == "CRC32Balancer") return "consistent_random";
  if (balancer == "ReferenceHash") return "murmur2_random";
  if (balancer == "Murmur2Balancer") return kRoundRobin;
  return "fnv1a_random";
}

common::Result<std::pair<std::unique_ptr<MQ>, std::function<void()>>> NewKafkaClient(
    const KafkaConfig& config, std::chrono::milliseconds publish_timeout) {
  const std::string protocol = Lower(config.SecurityProtocol);
  const bool tls = protocol == "ssl" || protocol == "sasl_ssl";
  if (tls && config.TLS.InsecureSkipVerify) {
    logging::Warnf(
        "kafka: mq.kafka.tls.insecureSkipVerify is on: the brokers' certificates are not checked "
        "(for tests only)");
  }
  if (!tls && (!config.TLS.CAFile.empty() || !config.TLS.CertFile.empty() || config.TLS.InsecureSkipVerify)) {
    logging::Warnf(
        "kafka: mq.kafka.tls is set but mq.kafka.securityProtocol is {}: the TLS settings are not used",
        protocol);
  }
  auto client = std::make_unique<KafkaClient>(config, publish_timeout);
  if (auto st = client->Connect(); !st) return common::Fail(std::move(st).error());
  auto close = client->CloseFunction();
  return std::make_pair(std::unique_ptr<MQ>(std::move(client)), std::move(close));
}

}  // namespace mq
