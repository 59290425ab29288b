/*
 * Turns bytes into hex and base64 text and back. The Append functions add to the caller's string,
 * and HexEncode and Base64Encode wrap them; upper-case hex fills a string of its own. The decoders
 * check the length first, then each character, and return an error instead of partial output.
 */
#include "common/encoding.h"

#include <array>

namespace common {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Inverts kB64 at compile time. Characters outside the alphabet, '=' included, stay -1, so the
// decoder has to handle padding before it looks here.
constexpr std::array<std::int8_t, 256> MakeB64Table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kB64Table = MakeB64Table();

}  // namespace

void AppendHex(std::string& out, ByteView data) {
  std::size_t at = out.size();
  // Two characters per byte are made room for behind the existing text, then filled by index: 0xAF
  // becomes "af".
  out.resize(at + data.size() * 2);
  for (std::uint8_t b : data) {
    out[at++] = kHexLower[b >> 4];
    out[at++] = kHexLower[b & 0x0F];
  }
}

std::string HexEncode(ByteView data) {
  std::string out;
  AppendHex(out, data);
  return out;
}

std::string HexEncodeUpper(ByteView data) {
  std::string out(data.size() * 2, '0');
  std::size_t at = 0;
  for (std::uint8_t b : data) {
    out[at++] = kHexUpper[b >> 4];
    out[at++] = kHexUpper[b & 0x0F];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits are bad, the first one is reported.
      char bad = hi < 0 ? text[2 * i] : text[2 * i + 1];
      return Fail(Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(bad), bad));
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

void AppendBase64(std::string& out, ByteView data) {
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46, or "TWFu".
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back(kB64[v & 63]);
  }
  std::size_t rest = data.size() - i;
  // A short tail is filled up with zero bits: "M" gives 19 and 16, so "TQ=="; "Ma" gives "TWE=".
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back('=');
  }
}

std::string Base64Encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  AppendBase64(out, data);
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("illegal base64 data: bad length");
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    std::uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding counts only as the third or fourth character of the last group. The shift keeps
      // the earlier bits in place, as a zero digit would.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = kB64Table[static_cast<unsigned char>(c)];
      // Also rejects a digit after padding: "TQ=A" fails at byte 3.
      if (d < 0 || pad > 0) return Fail(Errorf("illegal base64 data at input byte {}", i + j));
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    // Each '=' takes one byte off the group: "TQ==" has two and yields just 0x4D.
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace common
