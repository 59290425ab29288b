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

// The session settings alone, as they appear inside FormatConfig:
// {Host:127.0.0.1 Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s Timeout:10m0s Limit:100}.
std::string FormatDriverGrpc(const DriverGrpcConfig& cfg);

}  // namespace runtime

// Formats the session settings with their field names, as FormatDriverGrpc does.
template <>
struct fmt::formatter<runtime::DriverGrpcConfig> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const runtime::DriverGrpcConfig& cfg, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(runtime::FormatDriverGrpc(cfg), ctx);
  }
};

// Formats a Config as FormatConfig does (passwords masked).
template <>
struct fmt::formatter<runtime::Config> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const runtime::Config& cfg, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(runtime::FormatConfig(cfg), ctx);
  }
};
