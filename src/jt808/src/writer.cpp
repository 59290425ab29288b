/*
 * Turns a loosely typed value into the wire bytes of a named field type. The value is first
 * rendered as text, and the parser for the target type then reads that text, so the integer 12 and
 * the string "12" encode alike. Encode does the work and only appends to its buffer; the three
 * public functions wrap it and differ in who owns the buffer and which name goes into error texts.
 * A failed call hands no partial bytes to the caller.
 */
#include "jt808/writer.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "common/error.h"
#include "format_float.h"
#include "jt808/bcd.h"
#include "jt808/gbk.h"
#include "parse_error.h"

namespace jt808 {
namespace {

using common::Bytes;

// The text a value is encoded from; std::nullopt for a kind that cannot be written.
bool ValueText(const TypedValue& value, std::string& out) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    out = *s;
  } else if (const auto* f = std::get_if<float>(&value)) {
    out = detail::FormatFloatPlain(*f);
  } else if (const auto* d = std::get_if<double>(&value)) {
    out = detail::FormatFloatPlain(*d);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    out = std::to_string(*i);
  } else {
    return false;
  }
  return true;
}

// Parses an unsigned decimal of `bits` bits; on failure the integer parser's error text.
bool ParseUnsigned(std::string_view s, int bits, std::uint64_t& v, std::string& err) {
  // Digits are checked first because from_chars stops quietly at the first foreign character:
  // "12x" would otherwise parse as 12. Empty text, signs and spaces are rejected here too.
  bool ok = !s.empty();
  for (char c : s) ok = ok && c >= '0' && c <= '9';
  if (!ok) {
    err = detail::NumError("ParseUint", s, "invalid syntax");
    return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // 64 is handled apart because shifting a 64-bit value by 64 is undefined. For 8 bits the limit
  // is (1 << 8) - 1 = 255.
  std::uint64_t max = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  // On overflow of 64 bits from_chars leaves v unchanged, so the error code has to be tested as
  // well as the limit. Text such as "300" for 8 bits fails here with v already set to 300, so v
  // counts only on success.
  if (r.ec == std::errc::result_out_of_range || v > max) {
    err = detail::NumError("ParseUint", s, "value out of range");
    return false;
  }
  return true;
}

// Parses at full 64-bit width, then narrows: 8 bits gives lim = 128 and accepts -128 to 127. The
// bits < 64 test must come first, since negating lim would overflow at 64 bits. v is left
// untouched on failure.
bool ParseSigned(std::string_view s, int bits, std::int64_t& v) {
  auto r = detail::ParseInt64(s);
  if (!r) return false;
  std::int64_t lim = std::int64_t{1} << (bits - 1);
  if (bits < 64 && (*r < -lim || *r > lim - 1)) return false;
  v = *r;
  return true;
}

// Accepts exactly these spellings, so "tRUE" or "yes" fails. The return value reports whether the
// text was recognised; the parsed value goes to v.
bool ParseBool(std::string_view s, bool& v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return v = true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      v = false;
      return true;
    }
  }
  return false;
}

// from_chars takes no leading '+', so one is stripped; a second sign must then be refused, or
// "+-1" would pass as -1. The whole text has to be consumed, so "1.5x" fails, as does a number
// outside the range of F.
template <typename F>
bool ParseFloat(std::string_view s, F& v) {
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) return false;
  }
  if (body.empty()) return false;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == body.data() + body.size();
}

// Appends the low n bytes of v. With n = 2, 0x1234 becomes 12 34 in big-endian order and 34 12
// otherwise. Negative values are sign-extended by the cast, so -2 gives FF FE in big-endian order.
template <typename U>
void PutInt(Bytes& out, U v, int n, bool bigEndian) {
  for (int i = 0; i < n; ++i) {
    int shift = bigEndian ? 8 * (n - 1 - i) : 8 * i;
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> shift));
  }
}

// Returns an empty string when s is valid hex, which includes empty text. bad == s.size() means no
// bad character was found. An invalid character takes precedence over odd length: "abz" reports
// 'z', while "abc" reports the length.
std::string HexError(std::string_view s) {
  auto hexval = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::size_t pairs = s.size() / 2 * 2;
  std::size_t bad = s.size();
  for (std::size_t i = 0; i < pairs; ++i) {
    if (!hexval(s[i])) {
      bad = i;
      break;
    }
  }
  if (bad == s.size() && s.size() % 2 == 1 && !hexval(s.back())) bad = s.size() - 1;
  if (bad == s.size()) return s.size() % 2 == 1 ? "encoding/hex: odd length hex string" : "";
  auto c = static_cast<std::uint8_t>(s[bad]);
  std::string out = fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
  bool printable = (c >= 0x20 && c < 0x7F) || (c >= 0xA1 && c != 0xAD);
  if (printable) {
    out += " '";
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // The byte is treated as a code point below 256, which needs two bytes in UTF-8: 0xE4
      // becomes C3 A4.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    out += "'";
  }
  return out;
}

common::Error Form1(const TypedValue& value, std::string_view name, std::string_view cause) {
  return common::Errorf("modbus:写入类型转换失败:{}到{}:{}", FormatValue(value), name, cause);
}
common::Error Form2(const TypedValue& value, std::string_view name) {
  return common::Errorf("modbus:写入类型转换失败:{}到{}", FormatValue(value), name);
}
common::Error Form3(const TypedValue& value, std::string_view name, std::string_view cause) {
  return common::Errorf("modbus:写入类型转换失败:{}到{}:{}", FormatValue(value), name, cause);
}

// type selects the encoding, while name serves only the error texts. Bytes are appended after what
// out already holds, and callers must discard or cut back out on failure.
common::Status Encode(FieldType type, std::string_view name, const TypedValue& value, Bytes& out) {
  std::string s;
  if (!ValueText(value, s)) {
    return common::Fail(common::Errorf("写入命令,值转换,无相应的数据类型:{}", ValueKindName(value)));
  }
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::string err;
  switch (type) {
    case FieldType::kUInt8:
      if (!ParseUnsigned(s, 8, u, err)) return common::Fail(Form2(value, name));
      out.push_back(static_cast<std::uint8_t>(u));
      return common::Ok();
    case FieldType::kInt8:
      if (!ParseSigned(s, 8, i)) return common::Fail(Form2(value, name));
      out.push_back(static_cast<std::uint8_t>(i));
      return common::Ok();
    case FieldType::kBoolean: {
      bool b = false;
      if (!ParseBool(s, b)) return common::Fail(Form2(value, name));
      out.push_back(b ? 1 : 0);
      return common::Ok();
    }
    case FieldType::kUInt16BE:
      // Among the integer types only this one puts the parser's cause into the error; the others
      // report just value and type name.
      if (!ParseUnsigned(s, 16, u, err)) return common::Fail(Form3(value, name, err));
      PutInt(out, u, 2, true);
      return common::Ok();
    case FieldType::kUInt16LE:
      if (!ParseUnsigned(s, 16, u, err)) return common::Fail(Form2(value, name));
      PutInt(out, u, 2, false);
      return common::Ok();
    case FieldType::kInt16BE:
    case FieldType::kInt16LE:
      if (!ParseSigned(s, 16, i)) return common::Fail(Form2(value, name));
      PutInt(out, i, 2, type == FieldType::kInt16BE);
      return common::Ok();
    case FieldType::kUInt32BE:
    case FieldType::kUInt32LE:
      if (!ParseUnsigned(s, 32, u, err)) return common::Fail(Form2(value, name));
      PutInt(out, u, 4, type == FieldType::kUInt32BE);
      return common::Ok();
    case FieldType::kInt32BE:
    case FieldType::kInt32LE:
      if (!ParseSigned(s, 32, i)) return common::Fail(Form2(value, name));
      PutInt(out, i, 4, type == FieldType::kInt32BE);
      return common::Ok();
    case FieldType::kUInt64BE:
      if (!ParseUnsigned(s, 64, u, err)) return common::Fail(Form2(value, name));
      PutInt(out, u, 8, true);
      return common::Ok();
    case FieldType::kFloatBE:
    case FieldType::kFloatLE:
    case FieldType::kFloatBESwapped:
    case FieldType::kFloatLESwapped: {
      float f = 0;
      if (!ParseFloat(s, f)) return common::Fail(Form2(value, name));
      bool be = type == FieldType::kFloatBE || type == FieldType::kFloatBESwapped;
      // out may already hold earlier fields, so the swap below has to work from this offset.
      std::size_t at = out.size();
      PutInt(out, std::bit_cast<std::uint32_t>(f), 4, be);
      if (type == FieldType::kFloatBESwapped || type == FieldType::kFloatLESwapped) {
        // Exchanges the two 16-bit halves. 1.0 is 3F 80 00 00 in big-endian order and becomes 00
        // 00 3F 80.
        std::swap(out[at], out[at + 2]);
        std::swap(out[at + 1], out[at + 3]);
      }
      return common::Ok();
    }
    case FieldType::kDoubleBE:
    case FieldType::kDoubleLE: {
      double d = 0;
      if (!ParseFloat(s, d)) return common::Fail(Form2(value, name));
      PutInt(out, std::bit_cast<std::uint64_t>(d), 8, type == FieldType::kDoubleBE);
      return common::Ok();
    }
    case FieldType::kString:
    case FieldType::kASC:
      out.insert(out.end(), s.begin(), s.end());
      return common::Ok();
    case FieldType::kGBK:
      AppendUtf8AsGbk(s, out);
      return common::Ok();
    case FieldType::kGBKZero:
      // The terminator written here is the digit "0", not a zero byte.
      AppendUtf8AsGbk(s, out);
      out.push_back('0');
      return common::Ok();
    case FieldType::kGBKTwoZero:
      AppendUtf8AsGbk(s, out);
      out.push_back(0x00);
      return common::Ok();
    case FieldType::kHEX: {
      // Validating the whole text before writing lets the loop below assume hex digits and an even
      // length.
      std::string herr = HexError(s);
      if (!herr.empty()) return common::Fail(Form1(value, name, herr));
      auto hv = [](char c) -> std::uint8_t {
        if (c <= '9') return static_cast<std::uint8_t>(c - '0');
        // Setting bit 0x20 folds upper case to lower, so 'B' and 'b' both give 11.
        return static_cast<std::uint8_t>((c | 0x20) - 'a' + 10);
      };
      for (std::size_t k = 0; k + 1 < s.size(); k += 2) {
        out.push_back(static_cast<std::uint8_t>(hv(s[k]) << 4 | hv(s[k + 1])));
      }
      return common::Ok();
    }
    case FieldType::kBCD: {
      auto st = AppendStr2Bcd(s, out);
      if (!st) return common::Fail(Form1(value, name, st.error().text()));
      return common::Ok();
    }
    // These types have no encoding and fall through to the failure after the switch.
    case FieldType::kBCDString:
    case FieldType::kUnknown:
      break;
  }
  return common::Fail(common::Errorf("writeTypeConvertFromString无相应类型:{}", name));
}

}  // namespace

// Cutting out back to its old size makes the append all or nothing, so a caller can build a frame
// field by field and still hold intact bytes after an error.
common::Status AppendTypeConvert(FieldType type, const TypedValue& value, Bytes& out) {
  std::size_t before = out.size();
  auto st = Encode(type, FieldTypeName(type), value, out);
  if (!st) out.resize(before);
  return st;
}

common::Result<Bytes> WriteTypeConvert(FieldType type, const TypedValue& value) {
  Bytes out;
  auto st = Encode(type, FieldTypeName(type), value, out);
  if (!st) return common::Fail(std::move(st).error());
  return out;
}

// Errors quote typeName as the caller spelled it, not the name derived from the parsed type.
common::Result<Bytes> WriteTypeConvert(std::string_view typeName, const TypedValue& value) {
  Bytes out;
  auto st = Encode(ParseFieldType(typeName), typeName, value, out);
  if (!st) return common::Fail(std::move(st).error());
  return out;
}

}  // namespace jt808
