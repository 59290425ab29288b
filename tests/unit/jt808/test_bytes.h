#pragma once

#include <string>
#include <string_view>

#include "common/encoding.h"

namespace jt808::testing {

// Bytes of a hexadecimal text that may contain spaces ("7e 01 02").
inline common::Bytes Hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  return *common::HexDecode(compact);
}

// Bytes of a text.
inline common::Bytes Str(std::string_view s) { return common::Bytes(s.begin(), s.end()); }

}  // namespace jt808::testing
