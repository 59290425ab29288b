#pragma once

#include <string>

#include "await.h"
#include "mq/mq.h"

namespace test_support {

// Records a connector's connection events as "Connect" / "Lost".
class ConnectionEvents final : public mq::Callback {
 public:
  explicit ConnectionEvents(Recorder<std::string>& log) : log_(log) {}
  common::Status Connect(mq::MQ&) override {
    log_.Add("Connect");
    return common::Ok();
  }
  common::Status Lost(mq::MQ&) override {
    log_.Add("Lost");
    return common::Ok();
  }

 private:
  Recorder<std::string>& log_;
};

}  // namespace test_support
