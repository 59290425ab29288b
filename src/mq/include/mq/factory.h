#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "common/result.h"
#include "mq/config.h"
#include "mq/mq.h"

namespace mq {

// Makes the connector named by `config.Type` ("mqtt", "rabbit" or "kafka", any
// case) and the function that closes it at shutdown. Unknown types fail with
// "未知mq类型"; a connector that cannot be made returns its own error.
common::Result<std::pair<std::unique_ptr<mq::MQ>, std::function<void()>>> NewMQ(const mq::Config& config);

}  // namespace mq
