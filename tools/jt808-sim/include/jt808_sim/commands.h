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

// 0x0104 body answering a parameter query, one parameter of each value type:
// DWORD 0x0001 (heartbeat interval 30 s), 0x0027 (60 s) and 0x0029 (10 s),
// STRING 0x0013 (server address "127.0.0.1", zero-terminated), WORD 0x0031
// (fence radius 200 m), BYTE 0x0084 (plate colour 1) and the blind-area
// thresholds 0xF367 (5 s and 10 s).
common::Bytes ParameterReplyBody(std::uint16_t replySerial);

}  // namespace jt808_sim
