/*
 * Reads duration text such as "1h30m" or "1.5s" into milliseconds, and writes milliseconds back in
 * the same style. ParseDuration adds up number and unit pairs as int64 nanoseconds, refusing
 * totals that overflow, and cuts to milliseconds at the end. FormatDuration starts from
 * milliseconds, so it writes nothing finer.
 */
#include "runtime/duration.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace runtime {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Unit {
  std::string_view name;
  std::int64_t ns;
};

// Whole names are compared, so "m" cannot catch "ms" and the order is free. A name must hold no
// digit or point, as these end the unit scan.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

}  // namespace

common::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] { return common::Fail(common::Errorf("time: invalid duration \"{}\"", text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero may stand without a unit, and the sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::milliseconds{0};
  if (s.empty()) return invalid();

  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t total_ns = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return invalid();
    std::int64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, so whole never exceeds kMax.
      if (whole > (kMax - (s[i] - '0')) / 10) return invalid();
      whole = whole * 10 + (s[i] - '0');
    }
    const bool had_whole = i > 0;
    s.remove_prefix(i);
    // The fraction is kept as digits over a power of ten; digits beyond what
    // fits are dropped, as they are below a nanosecond for every unit.
    std::int64_t frac = 0;
    std::int64_t scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Once scale is full, further digits are still consumed but no longer counted.
        if (scale <= kMax / 100) {
          frac = frac * 10 + (s[j] - '0');
          scale *= 10;
        }
      }
      had_frac = j > 0;
      s.remove_prefix(j);
    }
    // ".5s" and "1.s" pass, but a lone point does not.
    if (!had_whole && !had_frac) return invalid();

    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    const std::string_view unit_name = s.substr(0, u);
    if (unit_name.empty()) {
      return common::Fail(common::Errorf("time: missing unit in duration \"{}\"", text));
    }
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return common::Fail(common::Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit_name, text));
    }
    s.remove_prefix(u);

    if (whole > kMax / unit->ns) return invalid();
    std::int64_t part = whole * unit->ns;
    if (frac > 0) {
      // For "1.5s", 5 × 10^9 ÷ 10 adds 500,000,000 ns. The product can exceed int64, hence long
      // double.
      part += static_cast<std::int64_t>(static_cast<long double>(frac) * unit->ns / scale);
      if (part < 0) return invalid();
    }
    if (total_ns > kMax - part) return invalid();
    total_ns += part;
  }
  // The cast truncates toward zero, so "999us" becomes 0.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(total_ns));
  return negative ? -ms : ms;
}

std::string FormatDuration(std::chrono::milliseconds d) {
  std::int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string out;
  // The most negative value cannot be negated; it is far beyond any setting.
  if (ms < 0) {
    out.push_back('-');
    ms = ms == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -ms;
  }
  if (ms < 1000) return out + fmt::format("{}ms", ms);
  const std::int64_t hours = ms / 3'600'000;
  const std::int64_t minutes = ms / 60'000 % 60;
  const std::int64_t seconds = ms / 1000 % 60;
  const std::int64_t millis = ms % 1000;
  if (hours > 0) out += fmt::format("{}h", hours);
  // Minutes appear even when zero once there are hours: 3,600,000 ms is "1h0m0s".
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  out += fmt::format("{}", seconds);
  if (millis > 0) {
    // Padding to three digits keeps the place value: 1050 ms gives "050", trimmed to "05", so
    // "1.05s".
    std::string frac = fmt::format("{:03}", millis);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "s";
  return out;
}

}  // namespace runtime
