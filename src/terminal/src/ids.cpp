/*
 * Makes random identifiers and authentication codes, and masks codes for log lines. The random
 * values come from one helper that turns a failing source into an error. Session IDs and
 * authentication codes pass that error on, while the connection uid falls back to zero bytes.
 */
#include "terminal/ids.h"

#include <array>
#include <cstdint>

#include "common/encoding.h"
#include "common/system.h"

namespace terminal {
namespace {

template <std::size_t N>
common::Result<std::array<std::uint8_t, N>> RandomBytes() {
  std::array<std::uint8_t, N> out{};
  if (!common::RandomBytes(out)) {
    return common::Fail("crypto/rand: random source failed");
  }
  return out;
}

std::string Groups(const std::array<std::uint8_t, 16>& b) {
  std::string hex = common::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace

common::Result<std::string> NewSessionID() {
  auto b = RandomBytes<16>();
  if (!b) return common::Fail(b.error());
  return Groups(*b);
}

std::string NewConnectUid() {
  auto b = RandomBytes<16>();
  std::array<std::uint8_t, 16> bytes = b ? *b : std::array<std::uint8_t, 16>{};
  // These two lines set version 4 and the standard UUID variant: 0xAB at byte 6 becomes 0x4B, 0xFF
  // at byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Groups(bytes);
}

common::Result<std::string> NewAuthCode() {
  auto b = RandomBytes<8>();
  if (!b) return common::Fail(b.error());
  return common::HexEncode(*b);
}

std::string MaskSecret(std::string_view code) {
  std::string out(code);
  for (std::size_t i = 2; i < out.size(); ++i) out[i] = '*';
  return out;
}

std::string MaskSecretInHex(std::string hex, std::string_view secret) {
  // An empty needle would match at the same position forever, and the loop below would not end.
  if (secret.empty()) return hex;
  const std::string needle = common::HexEncode(common::AsBytes(secret));
  // Two characters are four hex digits: "abcd", encoded as 61626364, is left as 6162****.
  const std::size_t keep = std::min<std::size_t>(4, needle.size());
  for (std::size_t pos = hex.find(needle); pos != std::string::npos;
       pos = hex.find(needle, pos + needle.size())) {
    for (std::size_t i = pos + keep; i < pos + needle.size(); ++i) hex[i] = '*';
  }
  return hex;
}

}  // namespace terminal
