#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.h"

namespace jt808 {

// GBK bytes to UTF-8 text. A byte sequence that is not valid GBK becomes one
// U+FFFD per offending byte; a truncated final character becomes one U+FFFD.
std::string GbkToUtf8(std::span<const std::uint8_t> gbk);
// UTF-8 text to GBK bytes. A character that GBK cannot represent, and each byte
// of invalid UTF-8, becomes "?".
common::Bytes Utf8ToGbk(std::string_view utf8);
// Appends the GBK bytes of `utf8` to `out` (same rules as Utf8ToGbk).
void AppendUtf8AsGbk(std::string_view utf8, common::Bytes& out);

}  // namespace jt808
