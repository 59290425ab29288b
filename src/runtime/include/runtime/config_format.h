#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "runtime/config.h"

namespace runtime {

// What is printed instead of a broker password.
inline constexpr std::string_view kPasswordMask = "******";

// The record with its field names, nested records in braces:
// {ServiceID:s1 GroupID: Project:default Driver:{ID:jt Name:jt808 Timeout:0s} ...}.
// Both broker passwords are always printed as kPasswordMask.
std::string FormatConfig(const Config& cfg);

}  // namespace runtime

// Formats a Config as FormatConfig does (passwords masked).
template <>
struct fmt::formatter<runtime::Config> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const runtime::Config& cfg, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(runtime::FormatConfig(cfg), ctx);
  }
};
