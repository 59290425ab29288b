#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/result.h"

namespace jt808 {

// Packed BCD digits of `bytes`, high nibble first, leading zeros kept ("0138"
// for 0x01 0x38); a nibble of 10 to 15 gives the two characters "10" to "15".
common::Result<std::string> byte2Bcd2String(std::span<const std::uint8_t> bytes);
// The digits of byte2Bcd2String parsed as one signed 64-bit decimal integer.
common::Result<std::int64_t> byte2Bcd2Int(std::span<const std::uint8_t> bytes);
// Decimal digits packed two per byte, a "0" put in front of an odd count ("123" gives 0x01 0x23).
common::Result<common::Bytes> str2Bcd2byte(std::string_view text);
// Appends the packed BCD of `text` to `out`; on failure `out` is unchanged.
common::Status AppendStr2Bcd(std::string_view text, common::Bytes& out);
// Each complete group of four bytes b0 b1 b2 b3 becomes b2 b3 b0 b1; a final partial group is dropped.
common::Result<common::Bytes> byteSwap(std::span<const std::uint8_t> unread);

}  // namespace jt808
