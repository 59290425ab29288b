#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace jt808::detail {

// Shortest decimal that reads back to the same value, never in exponent form ("1.5", "100").
template <typename F>
std::string FormatFloatPlain(F v) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The default printed form of a float: shortest digits, exponent form ("1e+06",
// "1.5e-05") when the decimal exponent is below -4 or at least 6.
template <typename F>
std::string FormatFloatDefault(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (v == 0 || (exp >= -4 && exp < 6)) return FormatFloatPlain(v);
  std::string mant = sci.substr(0, epos);
  std::string out = mant + (exp < 0 ? "e-" : "e+");
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

}  // namespace jt808::detail
