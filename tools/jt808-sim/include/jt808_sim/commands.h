#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "common/encoding.h"
#include "common/result.h"
#include "jt808_sim/terminal_frames.h"

// The terminal's side of the downlink commands: reading what the platform
// sent, independently of the driver's own body builders, and the answers.
namespace jt808_sim {

// Whether the simulator answers downlink commands it understands.
inline bool IsDownlinkCommand(std::uint16_t msgId) {
  return (msgId >= 0x8600 && msgId <= 0x8605) || msgId == 0x8201 || msgId == 0x8104 || msgId == 0x8300;
}

// The command name of a downlink message id ("" when it is none of the nine).
std::string CommandName(std::uint16_t msgId);

// Decodes the body of downlink command `msgId` into the "params" form the
// platform sends (signed degrees; "property" as on the wire, with the south
// and west bits). `edition2019` selects the 2019 layouts. A body that ends
// early or has bytes left over fails.
common::Result<nlohmann::json> DecodeCommand(std::uint16_t msgId, std::span<const std::uint8_t> body,
                                             bool edition2019);

// 0x0104 body answering a parameter query: heartbeat interval 0x0001,
// TCP reply timeout 0x0002, the DWORD 0x0029 (default report interval) and the
// blind-area thresholds 0xF367.
common::Bytes ParameterReplyBody(std::uint16_t replySerial);

}  // namespace jt808_sim
