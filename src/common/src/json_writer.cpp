/*
 * Produces JSON text by appending to one string. String escaping and number layout are free
 * functions; the JsonWriter methods call Prefix() first, which places a comma where one is due,
 * and then append their text. Json() walks a dynamic value and sends each part through those same
 * methods, so nested values come out as if written by hand.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t Utf8SeqLen(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  // The bounds check comes first, so a sequence cut off by the end of the text counts as invalid.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    // F4 90 and up would lie beyond U+10FFFF, the last code point.
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Shortest round-trip digits come from to_chars' scientific form; the plain
// form is laid out from them, because to_chars' fixed form prints every digit
// of large integers (18446744073709551616 instead of 18446744073709552000).
template <typename F>
void AppendFloatGo(std::string& out, F v) {
  if (std::isnan(v) || std::isinf(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same F. Keeping v
  // a float matters: widened to double, 0.1f would need many more digits.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(res.ptr - buf);
  F abs = std::fabs(v);
  // The limits are cast to F so that the float nearest 1e-6 still counts as inside the plain
  // range. Zero is below the lower limit but has to be written plainly.
  bool exp = abs != 0 && (abs < static_cast<F>(1e-6) || abs >= static_cast<F>(1e21));
  if (exp) {
    // to_chars writes at least two exponent digits. Positive exponents are 21 or more here, so
    // only negative ones can have a leading zero to drop.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      // "1e-07" is written "1e-7".
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  std::string_view s(buf, n);
  std::size_t at = 0;
  // The sign is written before the zero check below, so negative zero comes out as "-0".
  if (s[0] == '-') {
    out.push_back('-');
    at = 1;
  }
  std::size_t e = s.find('e');
  char digits[32];
  std::size_t nd = 0;
  for (std::size_t i = at; i < e; ++i) {
    if (s[i] != '.') digits[nd++] = s[i];
  }
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is stepped over, while '-' is left for it to
  // read.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + n, exponent);
  if (nd == 1 && digits[0] == '0') {
    out.push_back('0');
    return;
  }
  if (exponent >= 0) {
    // The exponent gives the digits before the point. 1234.5 is "1.2345e+03": digits 12345,
    // int_len 4, so "1234" then ".5". 100 has one digit and int_len 3, so two zeros follow it.
    auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (nd <= int_len) {
      out.append(digits, nd);
      out.append(int_len - nd, '0');
    } else {
      out.append(digits, int_len);
      out.push_back('.');
      out.append(digits + int_len, nd - int_len);
    }
  } else {
    out.append("0.");
    // 0.00123 is "1.23e-03": exponent -3 puts two zeros between the point and 123.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, nd);
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  // Text that needs no escape is copied in runs: `start` marks the first byte not yet copied and
  // `i` the one being read. Each escape must first flush the run and then move `start` past the
  // escaped bytes, or text would be lost or written twice.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    std::size_t len = Utf8SeqLen(s, i);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      // Only one byte is skipped, so reading resumes at the next one. A cut-off E2 82 therefore
      // yields two replacement characters.
      ++i;
      start = i;
      continue;
    }
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; the mask drops the bit in which they differ.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  // Flushes the last run, which is the whole text when nothing was escaped.
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void AppendJsonDouble(std::string& out, double v) { AppendFloatGo(out, v); }
void AppendJsonFloat(std::string& out, float v) { AppendFloatGo(out, v); }

std::string FormatJsonDouble(double v) {
  std::string s;
  AppendJsonDouble(s, v);
  return s;
}

std::string FormatJsonFloat(float v) {
  std::string s;
  AppendJsonFloat(s, v);
  return s;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  Prefix();
  // The longest int64, with its sign, takes 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  Prefix();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::Bytes(ByteView data) {
  Prefix();
  out_.push_back('"');
  // No character of base64 needs escaping, so the quotes are written directly.
  AppendBase64(out_, data);
  out_.push_back('"');
  return *this;
}

}  // namespace common

namespace common {

JsonWriter& JsonWriter::Json(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return Null();
    case T::boolean:
      return Bool(value.get<bool>());
    case T::number_integer:
      return Int(value.get<std::int64_t>());
    case T::number_unsigned:
      return Uint(value.get<std::uint64_t>());
    case T::number_float:
      return Double(value.get<double>());
    case T::string:
      return String(value.get_ref<const std::string&>());
    case T::binary: {
      const auto& bin = value.get_binary();
      return Bytes(ByteView(bin.data(), bin.size()));
    }
    case T::array:
      BeginArray();
      // Recurses once per nesting level; each item's own Prefix() places the comma before it.
      for (const auto& item : value) Json(item);
      return EndArray();
    case T::object:
      // nlohmann::json keeps object keys in a std::map, so they come sorted.
      BeginObject();
      for (const auto& [k, v] : value.items()) {
        Key(k);
        Json(v);
      }
      return EndObject();
  }
  return Null();
}

}  // namespace common
