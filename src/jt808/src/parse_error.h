#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace jt808::detail {

// Quotes `s` as the integer parser's errors show it ("12a4" with the quotes).
inline std::string QuoteForError(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

inline std::string NumError(std::string_view func, std::string_view s, std::string_view what) {
  return "strconv." + std::string(func) + ": parsing " + QuoteForError(s) + ": " + std::string(what);
}

// The integer parser's syntax error for a single conversion of `s`.
inline common::Error AtoiSyntaxError(std::string_view s) {
  return common::Error(NumError("Atoi", s, "invalid syntax"));
}

// Parses a signed 64-bit decimal integer (optional sign), with the integer parser's error texts.
inline common::Result<std::int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return common::Fail(NumError("ParseInt", s, "invalid syntax"));
  std::string_view body = s[0] == '+' ? s.substr(1) : s;
  std::int64_t v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range)
    return common::Fail(NumError("ParseInt", s, "value out of range"));
  return v;
}

}  // namespace jt808::detail
