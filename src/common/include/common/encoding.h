#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Lowercase hexadecimal text of `data`.
std::string HexEncode(ByteView data);
// Uppercase hexadecimal text of `data`.
std::string HexEncodeUpper(ByteView data);
// Appends the lowercase hexadecimal text of `data` to `out`.
void AppendHex(std::string& out, ByteView data);
// Bytes of a hexadecimal text (either case); odd length or other characters fail.
Result<Bytes> HexDecode(std::string_view text);

// Standard base64 (RFC 4648, with padding).
std::string Base64Encode(ByteView data);
void AppendBase64(std::string& out, ByteView data);
Result<Bytes> Base64Decode(std::string_view text);

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace common
