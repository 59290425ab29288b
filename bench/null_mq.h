#pragma once

// A broker that takes every publish at once, as one on the same host would:
// the benchmarks measure the driver's side of a publish, not a broker's.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "mq/mq.h"

namespace bench_support {

class NullMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  common::Status Consume(const common::Context&, const std::vector<std::string>&, int, mq::Handler) override {
    return common::Ok();
  }
  common::Status Publish(const common::Context&, const std::vector<std::string>&, common::ByteView) override {
    return common::Ok();
  }
  void PublishAsync(const common::Context&, std::vector<std::string>, std::string payload,
                    mq::PublishDone done) override {
    benchmark::DoNotOptimize(payload.data());
    done(common::Ok());
  }
  common::Status UnSubscription(const common::Context&, const std::vector<std::string>&) override {
    return common::Ok();
  }
};

}  // namespace bench_support
