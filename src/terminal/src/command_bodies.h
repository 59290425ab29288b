#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/encoding.h"
#include "common/result.h"

namespace terminal {

// Downlink message id of a command name, for the nine commands the driver
// sends (six area commands, 查询位置信息, 查询终端参数, 文本信息下发); nullopt for
// any other name.
std::optional<std::uint16_t> CommandMessageId(std::string_view name);

// The body of downlink message `msgId` from a command's "params" (null or an
// object) for header edition `version` (0: 2013, 1: 2019). A malformed
// parameter fails with "指令参数错误: <key>: <what is wrong>", where <key> is the
// parameter's path ("areas[0].latitude"); nothing is built then.
common::Result<common::Bytes> BuildCommandBody(std::uint16_t msgId, const nlohmann::json& params,
                                               std::uint8_t version);

}  // namespace terminal
