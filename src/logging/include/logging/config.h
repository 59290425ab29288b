#pragma once

#include <cstdint>
#include <string>

namespace logging {

// Threshold of the logger: 0-2 errors only, 3 warnings, 4 information, 5 all.
using LogLevel = int;

inline constexpr LogLevel PanicLevel = 0;
inline constexpr LogLevel FatalLevel = 1;
inline constexpr LogLevel ErrorLevel = 2;
inline constexpr LogLevel WarnLevel = 3;
inline constexpr LogLevel InfoLevel = 4;
inline constexpr LogLevel DebugLevel = 5;

// Service identity stamped on records derived from a context.
struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

// The "log" section of the configuration.
struct Config {
  LogLevel Level = InfoLevel;
  std::string Format = "json";
  std::string Output = "stdout";
  std::string OutputFile;
  std::int64_t MaxAge = 0;          // days a rotated file is kept; 0 keeps them
  std::int64_t RotationTime = 0;    // accepted, no effect
  std::int64_t RotationSize = 0;    // megabytes; 0 means 100
  std::uint64_t RotationCount = 0;  // rotated files kept; 0 keeps all
  logging::Syslog Syslog;
};

}  // namespace logging
