/*
 * Converts packed BCD to decimal text or integers and back, and reorders 16-bit halves. Empty
 * input is an error throughout.
 */
#include "jt808/bcd.h"

#include <charconv>
#include <limits>

#include "common/error.h"
#include "parse_error.h"

namespace jt808 {

common::Result<std::string> byte2Bcd2String(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return common::Fail("bytes转BCD(8421码)转十进制数,字节数组为空");
  std::string out;
  out.reserve(bytes.size() * 2);
  auto nibble = [&out](unsigned v) {
    // A nibble above 9 yields two digits, so 0x1A becomes "110" and the text can outgrow two
    // digits per byte.
    if (v >= 10) {
      out.push_back('1');
      v -= 10;
    }
    out.push_back(static_cast<char>('0' + v));
  };
  for (std::uint8_t b : bytes) {
    nibble(b >> 4);
    nibble(b & 0x0F);
  }
  return out;
}

common::Result<std::int64_t> byte2Bcd2Int(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return common::Fail("bytes转BCD(8421码)转十进制数,字节数组为空");
  // Fast path: plain decimal digits accumulate without building the text.
  std::uint64_t v = 0;
  int digits = 0;  // significant digits so far
  bool plain = true;
  for (std::uint8_t b : bytes) {
    unsigned hi = b >> 4, lo = b & 0x0F;
    if (hi > 9 || lo > 9) {
      plain = false;
      break;
    }
    for (unsigned d : {hi, lo}) {
      // Leading zeros don't count, so long zero-padded fields stay on the fast path.
      if (v != 0 || d != 0) ++digits;
      v = v * 10 + d;
      // Eighteen digits fit in int64; longer numbers go through the text, where ParseInt64
      // decides. The value in `v` is then discarded.
      if (digits > 18) plain = false;
    }
    if (!plain) break;
  }
  if (plain) return static_cast<std::int64_t>(v);
  auto text = byte2Bcd2String(bytes);
  if (!text) return common::Fail(std::move(text).error());
  return detail::ParseInt64(*text);
}

common::Status AppendStr2Bcd(std::string_view text, common::Bytes& out) {
  if (text.empty()) return common::Fail("Str2Bcd2byte传入字符串为空");
  // The whole text is checked before the first byte is written, so a bad character leaves `out`
  // unchanged.
  for (char c : text) {
    if (c < '0' || c > '9') return common::Fail(detail::AtoiSyntaxError(std::string_view(&c, 1)));
  }
  std::size_t i = 0;
  // An odd count gives the first digit a byte of its own: "123" becomes 01 23.
  if (text.size() % 2 == 1) {
    out.push_back(static_cast<std::uint8_t>(text[0] - '0'));
    i = 1;
  }
  for (; i < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(((text[i] - '0') << 4) | (text[i + 1] - '0')));
  }
  return common::Ok();
}

common::Result<common::Bytes> str2Bcd2byte(std::string_view text) {
  common::Bytes out;
  out.reserve(text.size() / 2 + 1);
  auto st = AppendStr2Bcd(text, out);
  if (!st) return common::Fail(std::move(st).error());
  return out;
}

common::Result<common::Bytes> byteSwap(std::span<const std::uint8_t> unread) {
  if (unread.empty()) return common::Fail("byteSwap,buffer为空");
  common::Bytes out;
  out.reserve(unread.size() & ~std::size_t{3});
  // Bytes 1 2 3 4 become 3 4 1 2; one to three bytes left over at the end are dropped.
  for (std::size_t i = 0; i + 4 <= unread.size(); i += 4) {
    out.insert(out.end(), {unread[i + 2], unread[i + 3], unread[i], unread[i + 1]});
  }
  return out;
}

}  // namespace jt808
