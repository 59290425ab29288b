#pragma once

// Big-endian fields a terminal writes, shared by the simulator's message builders.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/encoding.h"

namespace jt808_sim {

inline void PutU8(common::Bytes& b, std::uint8_t v) { b.push_back(v); }
inline void PutU16(common::Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void PutU32(common::Bytes& b, std::uint32_t v) {
  PutU16(b, static_cast<std::uint16_t>(v >> 16));
  PutU16(b, static_cast<std::uint16_t>(v));
}
// Text in a fixed-width field, zero-padded or cut.
inline void PutFixed(common::Bytes& b, const std::string& text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    b.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
}

}  // namespace jt808_sim
