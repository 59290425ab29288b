#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace jt808::detail {

// A body shorter than its fixed fields; carries the end-of-data cause.
inline common::Error ShortBody(std::string_view what, std::size_t size, std::size_t need) {
  return common::Error::Wrap(fmt::format("{}消息体长度{}小于{}", what, size, need),
                             common::Error::UnexpectedEof());
}

// The big-endian DWORD at `at` of `b` (the caller checked that it fits).
inline std::uint32_t ReadDword(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// Removes the zero bytes that pad a fixed-size text field at its end.
inline std::string TrimZeroPadding(std::string s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == '\0') --n;
  s.resize(n);
  return s;
}

}  // namespace jt808::detail
